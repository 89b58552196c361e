#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vantrel::systray {

// What a tray icon would ask of the service. No platform we build for has a tray, so nothing is sent.
enum class TrayEvent { OpenDesigner, Quit };

// Unbounded channel of tray events: any number of senders, one receiver.
class TrayChannel {
public:
    class Sender {
    public:
        void send(TrayEvent event) const {
            {
                std::lock_guard lock(state_->mutex);
                state_->queue.push_back(event);
            }
            state_->ready.notify_one();
        }

    private:
        friend class TrayChannel;
        explicit Sender(std::shared_ptr<TrayChannel> state) : state_(std::move(state)) {}
        std::shared_ptr<TrayChannel> state_;
    };

    class Receiver {
    public:
        TrayEvent receive() const {
            std::unique_lock lock(state_->mutex);
            state_->ready.wait(lock, [&] { return !state_->queue.empty(); });
            TrayEvent event = state_->queue.front();
            state_->queue.pop_front();
            return event;
        }

    private:
        friend class TrayChannel;
        explicit Receiver(std::shared_ptr<TrayChannel> state) : state_(std::move(state)) {}
        std::shared_ptr<TrayChannel> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<TrayChannel>();
        return {Sender(state), Receiver(state)};
    }

private:
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<TrayEvent> queue;
};

namespace stub {

// The tray on a platform without one: logs that and keeps the calling thread asleep for good.
[[noreturn]] void run_tray(std::uint16_t port, std::uint16_t tls_port, TrayChannel::Sender events);

}  // namespace stub
}  // namespace vantrel::systray
