#include <chrono>
#include <thread>

#include "core/logging.hpp"
#include "systray/tray.hpp"

namespace vantrel::systray::stub {

void run_tray(std::uint16_t, std::uint16_t, TrayChannel::Sender events) {
    logger("vantrel::systray::stub").info("System tray not available on this platform (Windows only)");
    // The sender stays alive with this thread, which never wakes for good.
    [[maybe_unused]] const auto keep = std::move(events);
    while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace vantrel::systray::stub
