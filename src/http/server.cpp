#include "http/server.hpp"

#include <charconv>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "core/logging.hpp"
#include "http/connection.hpp"

namespace vantrel::http {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<tcp::acceptor> make_reuse_listener(const asio::any_io_executor& executor, std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid socket address: {}", address);
    boost::system::error_code ec;
    auto ip = asio::ip::make_address_v4(std::string(address.substr(0, colon)), ec);
    std::uint16_t port = 0;
    auto port_text = address.substr(colon + 1);
    auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec || perr != std::errc() || end != port_text.data() + port_text.size() || port_text.empty())
        return fail("invalid socket address: {}", address);

    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(ip, port);
    if (acceptor.open(endpoint.protocol(), ec); ec) return std::unexpected(Error(ec.message()));
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return std::unexpected(Error(ec.message()));
    if (acceptor.bind(endpoint, ec); ec) return std::unexpected(Error(ec.message()));
    if (acceptor.listen(128, ec); ec) return std::unexpected(Error(ec.message()));
    if (acceptor.non_blocking(true, ec); ec) return std::unexpected(Error(ec.message()));
    return acceptor;
}

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router, Limits limits) {
    const ConnectionContext context{std::move(router), acceptor.get_executor(), limits};
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        tcp::socket socket(asio::make_strand(acceptor.get_executor()));
        boost::system::error_code ec;
        co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            auto ex = socket.get_executor();
            asio::co_spawn(ex, serve_connection(boost::beast::tcp_stream(std::move(socket)), context), asio::detached);
            continue;
        }
        // Problems of that one connection only.
        if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
            ec == asio::error::connection_reset)
            continue;
        // Closed or cancelled by the owner.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors and the like: the condition may pass.
        logger("vantrel::http").error("Failed to accept a connection: {}", ec.message());
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace vantrel::http
