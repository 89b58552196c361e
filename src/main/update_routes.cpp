#include "core/env.hpp"
#include "main/handlers.hpp"
#include "updater/updater.hpp"

namespace vantrel::handlers {

boost::asio::awaitable<Json> check_update() { co_return updater::to_json(co_await updater::check_update()); }

boost::asio::awaitable<Json> update_info() {
    co_return Json{{"currentVersion", updater::current_version},
                   {"updateServerConfigured", env_text("UPDATE_SERVER_URL").has_value()}};
}

}  // namespace vantrel::handlers
