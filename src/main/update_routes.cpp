#include "core/blocking.hpp"
#include "core/env.hpp"
#include "main/handlers.hpp"
#include "transport/usb_discovery.hpp"
#include "updater/updater.hpp"

namespace vantrel::handlers {

boost::asio::awaitable<Json> health() {
    // Discovery logs a failed listing and gives none; a listing task that did not return counts as none too.
    auto printers = co_await run_blocking([] { return transport::usb::find_usb_printers().size(); });
    co_return Json{{"printers", printers.value_or(0)}, {"status", "ok"}, {"version", updater::current_version}};
}

boost::asio::awaitable<Json> check_update() { co_return updater::to_json(co_await updater::check_update()); }

boost::asio::awaitable<Json> update_info() {
    co_return Json{{"currentVersion", updater::current_version},
                   {"updateServerConfigured", env_text("UPDATE_SERVER_URL").has_value()}};
}

}  // namespace vantrel::handlers
