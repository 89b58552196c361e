#pragma once

// Occupies threads of a pool with tasks that wait until released, so a test can fill a pool
// deterministically instead of loading it with work and hoping.

#include <cstddef>
#include <latch>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vantrel::test {

class HeldThreads {
public:
    // Returns once `count` threads of `pool` are each inside a held task.
    HeldThreads(boost::asio::thread_pool& pool, std::size_t count) : state_(std::make_shared<State>(count)) {
        for (std::size_t i = 0; i < count; ++i) {
            boost::asio::post(pool, [state = state_] {
                state->started.count_down();
                state->release.wait();
                state->finished.count_down();
            });
        }
        state_->started.wait();
    }
    HeldThreads(const HeldThreads&) = delete;
    HeldThreads& operator=(const HeldThreads&) = delete;
    ~HeldThreads() {
        release();
        state_->finished.wait();
    }

    void release() {
        if (!released_) state_->release.count_down();
        released_ = true;
    }

private:
    struct State {
        explicit State(std::size_t count)
            : started(static_cast<std::ptrdiff_t>(count)), finished(static_cast<std::ptrdiff_t>(count)) {}
        std::latch started;
        std::latch release{1};
        std::latch finished;
    };
    std::shared_ptr<State> state_;
    bool released_ = false;
};

}  // namespace vantrel::test
