#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "http/context.hpp"
#include "http/router.hpp"

namespace vantrel::http {

namespace detail {

// A body the route does not read is drained up to this size to keep the connection; beyond it the
// connection is closed after the reply.
inline constexpr std::uint64_t max_drained_body_bytes = 64 * 1024;
// How long a closing connection keeps reading what the client still sends.
inline constexpr std::chrono::seconds lingering_close_timeout{2};

using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

inline std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Whether a head read failed because the client sent something that is not HTTP/1.1.
inline bool is_malformed(const boost::system::error_code& ec) {
    namespace bh = boost::beast::http;
    return ec.category() == bh::make_error_code(bh::error::bad_method).category() &&
           ec != bh::error::end_of_stream && ec != bh::error::partial_message;
}

template <class Stream>
boost::asio::awaitable<boost::system::error_code> write_response(Stream& stream, Response response,
                                                                  unsigned version, bool keep_alive,
                                                                  const Limits& limits) {
    namespace bh = boost::beast::http;
    bh::response<bh::string_body> out{static_cast<bh::status>(response.status), version};
    bool has_length = false;
    for (auto& [name, value] : response.headers) {
        has_length = has_length || name == "content-length";
        out.insert(name, value);
    }
    out.body() = std::move(response.body);
    if (!has_length) out.content_length(out.body().size());
    out.keep_alive(keep_alive);
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(stream).expires_after(limits.idle_timeout);
    co_await bh::async_write(stream, out, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return ec;
}

// Reads the rest of a body into the parser, each read under the idle limit.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_body(Stream& stream, boost::beast::flat_buffer& buffer,
                                                            Parser& parser, const Limits& limits) {
    boost::system::error_code ec;
    while (!ec && !parser.is_done()) {
        boost::beast::get_lowest_layer(stream).expires_after(limits.idle_timeout);
        co_await boost::beast::http::async_read_some(stream, buffer, parser,
                                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    co_return ec;
}

// Ends our side of the connection. With `linger`, what the client is still sending is read and
// dropped for a short while first, so that it gets to read our reply instead of a reset.
template <class Stream>
boost::asio::awaitable<void> close_connection(Stream& stream, bool linger) {
    namespace asio = boost::asio;
    auto& lowest = boost::beast::get_lowest_layer(stream);
    boost::system::error_code ec;
    lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec || !linger) co_return;
    lowest.expires_after(lingering_close_timeout);
    std::array<char, 16384> sink;
    while (!ec) co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace detail

// HTTP/1.1 with keep-alive over any stream whose lowest layer is a beast::tcp_stream (plain or TLS).
// `buffer` holds bytes already read from the connection; the head timer of the first request is
// already running.
template <class Stream>
boost::asio::awaitable<void> serve_http1(Stream& stream, boost::beast::flat_buffer& buffer,
                                         const ConnectionContext& context) {
    namespace bh = boost::beast::http;
    namespace asio = boost::asio;
    const Router& router = *context.router;
    const Limits& limits = context.limits;
    auto& lowest = boost::beast::get_lowest_layer(stream);
    boost::system::error_code ec;

    for (bool first = true;; first = false) {
        if (!first) {
            // Idle between requests until the next one starts, then the head limit applies.
            if (buffer.size() == 0) {
                lowest.expires_after(limits.idle_timeout);
                auto n = co_await stream.async_read_some(buffer.prepare(4096),
                                                         asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
                buffer.commit(n);
            }
            lowest.expires_after(limits.head_timeout);
        }

        detail::Parser parser;
        parser.header_limit(max_request_head_bytes);
        // The router decides 415 before 413. (Beast 1.74 treats an empty limit as zero for declared lengths.)
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        co_await bh::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            std::optional<Response> answer;
            if (ec == bh::error::header_limit) {
                answer = plain_reply(431, "Request header fields too large");
            } else if (detail::is_malformed(ec)) {
                answer = plain_reply(400, "Malformed HTTP request");
            }
            if (answer && !co_await detail::write_response(stream, std::move(*answer), 11, false, limits))
                co_await detail::close_connection(stream, true);
            co_return;
        }

        auto& head = parser.get();
        const unsigned version = head.version();
        bool keep_alive = head.keep_alive();
        Request request;
        request.method = std::string(head.method_string());
        std::tie(request.path, request.query) = split_target(head.target());
        for (const auto& field : head) {
            request.headers.emplace_back(detail::lower_ascii(field.name_string()), std::string(field.value()));
        }
        std::optional<std::uint64_t> length;
        if (auto declared = parser.content_length()) length = *declared;
        const bool expects_continue = [&] {
            auto expect = find_header(request.headers, "expect");
            return expect && detail::lower_ascii(*expect) == "100-continue";
        }();

        auto admission = router.admit(request.method, request.path, request.headers, length);
        Response response;
        if (admission.reply) {
            response = std::move(*admission.reply);
        } else {
            if (admission.read_body && !parser.is_done()) {
                if (expects_continue) {
                    bh::response<bh::empty_body> go_on{bh::status::continue_, version};
                    lowest.expires_after(limits.idle_timeout);
                    co_await bh::async_write(stream, go_on, asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) co_return;
                }
                parser.body_limit(max_body_bytes);
                ec = co_await detail::read_body(stream, buffer, parser, limits);
                if (ec == boost::beast::error::timeout) co_return;
                if (ec) {
                    auto answer = ec == bh::error::body_limit
                                      ? plain_reply(413, "Request body is larger than 52428800 bytes")
                                      : plain_reply(400, "The request body could not be read");
                    if (!co_await detail::write_response(stream, std::move(answer), version, false, limits))
                        co_await detail::close_connection(stream, true);
                    co_return;
                }
                request.body = std::move(parser.get().body());
            }
            response = co_await router.handle(std::move(request));
        }

        // A body nobody read must leave the connection before the next request can be parsed.
        bool drain = false;
        if (!parser.is_done()) {
            drain = keep_alive && !expects_continue && length && *length <= detail::max_drained_body_bytes;
            keep_alive = drain;
        }
        ec = co_await detail::write_response(stream, std::move(response), version, keep_alive, limits);
        if (ec) co_return;
        if (drain) {
            parser.body_limit(detail::max_drained_body_bytes);
            if (co_await detail::read_body(stream, buffer, parser, limits)) co_return;
        }
        if (!keep_alive) {
            co_await detail::close_connection(stream, !parser.is_done());
            co_return;
        }
    }
}

}  // namespace vantrel::http
