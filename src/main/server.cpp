#include "main/server.hpp"

#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "http/server.hpp"
#include "main/routes.hpp"

namespace vantrel {

namespace asio = boost::asio;

asio::awaitable<void> start_server(std::uint16_t port, std::uint16_t tls_port) {
    // Set to anything, the empty text included, switches HTTPS off; a value that is no text does not.
    const bool tls_on = !env_text("NO_TLS").has_value();
    const std::string address = fmt::format("0.0.0.0:{}", port);
    auto router = std::make_shared<const http::Router>(build_app());

    auto listener = http::make_reuse_listener(co_await asio::this_coro::executor, address);
    if (!listener) {
        logger("vantrel").error("HTTP server error: {}", listener.error().message());
        co_return;
    }
    std::fputs(fmt::format("Vantrel HTTP  on http://localhost:{}\n", port).c_str(), stdout);
    std::fflush(stdout);

    // The HTTPS listener joins here once certificates can be set up; until then HTTP serves alone.
    (void)tls_on;
    (void)tls_port;
    co_await http::serve(std::move(*listener), router);
}

}  // namespace vantrel
