#include "core/env.hpp"
#include "main/handlers.hpp"

namespace vantrel::handlers {

boost::asio::awaitable<Json> update_info() {
    co_return Json{{"currentVersion", VANTREL_VERSION},
                   {"updateServerConfigured", env_text("UPDATE_SERVER_URL").has_value()}};
}

}  // namespace vantrel::handlers
