/*
 * Picks a connection's protocol by looking at its first bytes. It reads until those bytes diverge
 * from the HTTP/2 client preface or the whole preface has arrived, then hands the stream, with
 * everything read so far, to serve_http2 or serve_http1. HTTP/2 takes the stream, buffer and
 * context by move, while HTTP/1 borrows them from this coroutine's frame.
 */
#pragma once

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "http/context.hpp"
#include "http/http1_session.hpp"
#include "http/http2_session.hpp"

namespace vantrel::http {

inline constexpr std::string_view http2_client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves one connection: HTTP/2 when it opens with the client preface, HTTP/1.1 otherwise. The
// stream's lowest layer must be a beast::tcp_stream; a TLS stream arrives here after its handshake.
template <class Stream>
boost::asio::awaitable<void> serve_connection(Stream stream, ConnectionContext context) {
    namespace asio = boost::asio;
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    // The head timeout already covers this sniffing.
    boost::beast::get_lowest_layer(stream).expires_after(context.limits.head_timeout);
    bool http2 = false;
    for (;;) {
        auto data = buffer.data();
        std::string_view seen(static_cast<const char*>(data.data()), data.size());
        // Only as much as has arrived is compared: ten bytes of "PRI * HTTP" match, so more are
        // read, while "GET / HTTP" differs at its first byte and goes to HTTP/1.
        auto n = std::min(seen.size(), http2_client_preface.size());
        // Nothing is consumed from the buffer, so the session parses these bytes again.
        if (seen.substr(0, n) != http2_client_preface.substr(0, n)) break;
        if (n == http2_client_preface.size()) {
            http2 = true;
            break;
        }
        auto got = co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
        // A read error or end of stream ends the connection without a reply.
        if (ec) co_return;
        buffer.commit(got);
    }
    if (http2) {
        co_await serve_http2(std::move(stream), std::move(buffer), std::move(context));
    } else {
        co_await serve_http1(stream, buffer, context);
    }
}

}  // namespace vantrel::http
