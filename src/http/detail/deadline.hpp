#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vantrel::http::detail {

// The one timer of a connection. Moving the deadline later is a plain store: the timer, armed for
// an earlier time, finds the new deadline when it fires and re-arms itself. Only a deadline moved
// before the armed time touches the timer. Not thread-safe: used on the connection's loop only.
class Deadline : public std::enable_shared_from_this<Deadline> {
public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    // What runs on the loop each time the deadline passes, until stop().
    void on_expire(std::function<void()> f) { on_expire_ = std::move(f); }

    void expires_after(Clock::duration d) { expires_at(Clock::now() + d); }

    void expires_at(Clock::time_point at) {
        deadline_ = at;
        if (stopped_) return;
        if (!waiting_) {
            arm();
        } else if (deadline_ < armed_) {
            timer_.cancel();  // the handler re-arms for the earlier time
        }
    }

    void expires_never() { deadline_ = Clock::time_point::max(); }

    // The connection is done; `on_expire` is not called again.
    void stop() {
        stopped_ = true;
        if (waiting_) timer_.cancel();
        on_expire_ = nullptr;
    }

private:
    void arm() {
        if (deadline_ == Clock::time_point::max()) return;
        armed_ = deadline_;
        waiting_ = true;
        timer_.expires_at(armed_);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->fired(); });
    }

    void fired() {
        waiting_ = false;
        if (stopped_) return;
        if (Clock::now() < deadline_) {
            arm();
            return;
        }
        deadline_ = Clock::time_point::max();
        if (on_expire_) on_expire_();  // may set a new deadline
    }

    boost::asio::steady_timer timer_;
    std::function<void()> on_expire_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point armed_ = Clock::time_point::max();
    bool waiting_ = false;
    bool stopped_ = false;
};

// Stops a deadline when the connection's coroutine ends, however it ends.
struct DeadlineGuard {
    std::shared_ptr<Deadline> deadline;
    ~DeadlineGuard() {
        if (deadline) deadline->stop();
    }
};

}  // namespace vantrel::http::detail
