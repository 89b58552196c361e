#pragma once

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "core/logging.hpp"
#include "http/detail/context.hpp"
#include "http/detail/deadline.hpp"
#include "http/detail/http1_session.hpp"
#include "http/detail/http2_session.hpp"

namespace vantrel::http::detail {

inline constexpr std::string_view http2_client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A deadline that closes the connection's socket when it passes.
inline std::shared_ptr<Deadline> closing_deadline(boost::asio::ip::tcp::socket& socket) {
    auto deadline = std::make_shared<Deadline>(socket.get_executor());
    deadline->on_expire([&socket] {
        boost::system::error_code ec;
        if (const auto peer = socket.remote_endpoint(ec); !ec) {
            logger("vantrel::http").debug("Closed the connection from {}:{}: it went past its time limit",
                                          peer.address().to_string(), peer.port());
        }
        socket.close(ec);
    });
    return deadline;
}

// Serves one connection: HTTP/2 when it opens with the client preface, HTTP/1.1 otherwise. The
// stream's lowest layer is a tcp::socket; a TLS stream arrives here after its handshake. The
// deadline closes that socket and is running for the first request head. HTTP/2 takes the stream
// over, as its writes may outlive this coroutine.
template <class Stream>
boost::asio::awaitable<void> serve_connection(Stream& stream, std::shared_ptr<Deadline> deadline,
                                              std::shared_ptr<const ConnectionContext> context) {
    namespace asio = boost::asio;
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    bool http2 = false;
    for (;;) {
        auto data = buffer.data();
        std::string_view seen(static_cast<const char*>(data.data()), data.size());
        auto n = std::min(seen.size(), http2_client_preface.size());
        if (seen.substr(0, n) != http2_client_preface.substr(0, n)) break;
        if (n == http2_client_preface.size()) {
            http2 = true;
            break;
        }
        auto got = co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        buffer.commit(got);
    }
    if (http2) {
        co_await serve_http2(std::move(stream), std::move(buffer), std::move(deadline), std::move(context));
    } else {
        co_await serve_http1(stream, buffer, *deadline, *context);
    }
}

// A plain connection from accept to close.
inline boost::asio::awaitable<void> serve_plain(boost::asio::ip::tcp::socket socket,
                                                std::shared_ptr<const ConnectionContext> context) {
    auto deadline = closing_deadline(socket);
    DeadlineGuard guard{deadline};
    deadline->expires_after(context->limits.head_timeout);
    co_await serve_connection(socket, deadline, std::move(context));
}

}  // namespace vantrel::http::detail
