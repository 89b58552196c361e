#include "main/server.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "http/server.hpp"
#include "main/routes.hpp"
#include "tls/certs.hpp"
#include "tls/config.hpp"

namespace vantrel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The error a server ended with, if any.
using Outcome = std::optional<std::string>;

void print_banner(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

// The certificate pair, then the configuration built from it; read once per start.
Result<std::shared_ptr<asio::ssl::context>> set_up_tls() {
    auto pair = tls::ensure_certs();
    if (!pair) return std::unexpected(std::move(pair.error()));
    return tls::load_server_config(*pair);
}

asio::awaitable<Outcome> run_http(tcp::acceptor listener, std::shared_ptr<const http::Router> router) {
    co_await http::serve(std::move(listener), std::move(router));
    co_return std::nullopt;
}

// The HTTPS listener is bound only here, once its banner is out.
asio::awaitable<Outcome> run_https(std::string address, std::shared_ptr<asio::ssl::context> config,
                                   std::shared_ptr<const http::Router> router) {
    auto listener = http::make_reuse_listener(co_await asio::this_coro::executor, address,
                                              asio::socket_base::max_listen_connections);
    if (!listener) co_return listener.error().message();
    co_await http::serve_tls(std::move(*listener), std::move(config), std::move(router));
    co_return std::nullopt;
}

enum class Side { http, https };

struct Finish {
    Side side;
    Outcome error;
};

// Runs both servers until the first of them ends. Both run on the loop that drives start_server,
// which is one thread, so the shared state needs no lock.
asio::awaitable<Finish> first_to_end(asio::awaitable<Outcome> http_side, asio::awaitable<Outcome> https_side) {
    struct Race {
        explicit Race(const asio::any_io_executor& ex) : signal(ex, asio::steady_timer::time_point::max()) {}
        asio::steady_timer signal;
        std::optional<Finish> first;
    };
    const auto executor = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>(executor);
    const auto on_end = [race](Side side) {
        return [race, side](std::exception_ptr e, Outcome error) {
            if (race->first) return;
            race->first = Finish{side, e ? Outcome(describe(e)) : std::move(error)};
            race->signal.cancel();
        };
    };
    asio::co_spawn(executor, std::move(http_side), on_end(Side::http));
    asio::co_spawn(executor, std::move(https_side), on_end(Side::https));
    while (!race->first) {
        boost::system::error_code ec;
        co_await race->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return *race->first;
}

}  // namespace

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
    print_banner(fmt::format("Vantrel HTTP  on http://localhost:{}\n", port));

    if (!tls_on) {
        co_await http::serve(std::move(*listener), std::move(router));
        co_return;
    }
    auto config = set_up_tls();
    if (!config) {
        logger("vantrel").warn("TLS setup failed ({}), running HTTP only", config.error().message());
        co_await http::serve(std::move(*listener), std::move(router));
        co_return;
    }
    const std::string tls_address = fmt::format("0.0.0.0:{}", tls_port);
    auto tls_router = std::make_shared<const http::Router>(build_app());
    print_banner(fmt::format("Vantrel HTTPS on https://localhost:{}\n", tls_port));

    const auto finish = co_await first_to_end(run_http(std::move(*listener), std::move(router)),
                                              run_https(tls_address, std::move(*config), std::move(tls_router)));
    if (finish.error && finish.side == Side::http) logger("vantrel").error("HTTP server error: {}", *finish.error);
    if (finish.error && finish.side == Side::https) logger("vantrel").error("HTTPS server error: {}", *finish.error);
    // The other server's accept loop is left to the runtime, which the caller stops once this returns.
}

}  // namespace vantrel
