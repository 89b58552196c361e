#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

#include "http/body_budget.hpp"
#include "http/detail/context.hpp"
#include "http/detail/date.hpp"
#include "http/detail/deadline.hpp"
#include "http/router.hpp"

namespace vantrel::http::detail {

// A body the route does not read is drained up to this size to keep the connection; beyond it the
// connection is closed after the reply.
inline constexpr std::uint64_t max_drained_body_bytes = 64 * 1024;
// How long a closing connection keeps reading what the client still sends.
inline constexpr std::chrono::seconds lingering_close_timeout{2};
// Reads of a request head ask for this much; body reads for more.
inline constexpr std::size_t head_read_bytes = 4096;
inline constexpr std::size_t body_read_bytes = 65536;

// A string body that holds only the bytes that arrived: the budget counts them as they come. A
// declared length is reserved as address space only (untouched pages take no memory), so that a
// large body is not copied over and over as it grows.
struct GrowingBody {
    using value_type = std::string;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
            ec = {};
            // Only lengths within the body limit get here; growing in steps is the fallback.
            if (length && *length <= max_body_bytes) {
                try {
                    body_.reserve(static_cast<std::size_t>(*length));
                } catch (const std::bad_alloc&) {
                }
            }
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
            std::size_t n = 0;
            for (auto b : boost::beast::buffers_range_ref(buffers)) {
                body_.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            ec = {};
            return n;
        }

        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using Parser = boost::beast::http::request_parser<GrowingBody>;

inline std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Whether a parse failed because the client sent something that is not HTTP/1.1.
inline bool is_malformed(const boost::system::error_code& ec) {
    namespace bh = boost::beast::http;
    return ec.category() == bh::make_error_code(bh::error::bad_method).category() &&
           ec != bh::error::end_of_stream && ec != bh::error::partial_message;
}

// A field line that starts with a blank continues the line before (obsolete line folding).
inline bool has_folded_line(std::string_view head) {
    return head.find("\n ") != std::string_view::npos || head.find("\n\t") != std::string_view::npos;
}

// Heads whose body length or target cannot be trusted (RFC 9112 sections 3.2, 5.2 and 6.3): a
// server and a proxy in front of it could read them as different requests.
inline bool is_ambiguous(const Parser& parser) {
    namespace bh = boost::beast::http;
    const auto& head = parser.get();
    const auto hosts = head.count(bh::field::host);
    if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return true;
    if (head.count(bh::field::transfer_encoding) == 0) return false;
    return head.count(bh::field::content_length) > 0 || !parser.chunked();
}

// Transfer codings other than the one final "chunked" (say "gzip, chunked"): the body would reach
// the route still encoded. Asked only once is_ambiguous() has passed.
inline bool has_unsupported_coding(const Parser& parser) {
    namespace bh = boost::beast::http;
    int codings = 0;
    bool other = false;
    const auto [first, last] = parser.get().equal_range(bh::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        std::string_view list(field->value().data(), field->value().size());
        while (!list.empty()) {
            const auto comma = list.find(',');
            auto token = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
            while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
            if (token.empty()) continue;
            ++codings;
            other = other || lower_ascii(token) != "chunked";
        }
    }
    return other || codings > 1;
}

// The head of a reply, written with its body in one go.
inline void format_head(std::string& out, const Response& response, unsigned version, bool keep_alive) {
    out.clear();
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    out += boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(response.status));
    out += "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : response.headers) {
        has_length = has_length || name == "content-length";
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    if (!has_length) {
        out += "content-length: ";
        out += std::to_string(response.body.size());
        out += "\r\n";
    }
    out += "date: ";
    out += http_date_now();
    out += "\r\n";
    if (!keep_alive && version >= 11) out += "connection: close\r\n";
    if (keep_alive && version < 11) out += "connection: keep-alive\r\n";
    out += "\r\n";
}

template <class Stream>
boost::asio::awaitable<boost::system::error_code> write_response(Stream& stream, std::string& head,
                                                                  const Response& response, unsigned version,
                                                                  bool keep_alive, Deadline& deadline,
                                                                  const Limits& limits) {
    format_head(head, response, version, keep_alive);
    const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(head),
                                                           boost::asio::buffer(response.body)};
    boost::system::error_code ec;
    deadline.expires_after(limits.idle_timeout);
    co_await boost::asio::async_write(stream, buffers, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return ec;
}

// Feeds the parser from the buffer, reading more as it needs, until the head (or, with
// `whole`, the message) is complete. Each read is under the deadline the caller has set, or,
// for a body, under the idle limit.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> parse(Stream& stream, boost::beast::flat_buffer& buffer,
                                                        Parser& parser, bool whole, Deadline& deadline,
                                                        const Limits& limits) {
    namespace asio = boost::asio;
    namespace bh = boost::beast::http;
    boost::system::error_code ec;
    for (;;) {
        if (buffer.size() > 0) {
            auto data = buffer.data();
            const auto n = parser.put(data, ec);
            if (!whole && !ec && parser.is_header_done() &&
                has_folded_line({static_cast<const char*>(data.data()), n})) {
                co_return bh::error::bad_obs_fold;
            }
            buffer.consume(n);
            if (ec == bh::error::need_more) {
                ec = {};
            } else if (ec) {
                co_return ec;
            } else if (whole ? parser.is_done() : parser.is_header_done()) {
                co_return ec;
            }
        }
        if (whole) deadline.expires_after(limits.idle_timeout);
        const auto n = co_await stream.async_read_some(buffer.prepare(whole ? body_read_bytes : head_read_bytes),
                                                       asio::redirect_error(asio::use_awaitable, ec));
        buffer.commit(n);
        if (ec == asio::error::eof) {
            parser.put_eof(ec);
            if (!ec) co_return ec;
        }
        if (ec) co_return ec;
    }
}

// Waits until the budget grants `bytes`. The connection's deadline does not run meanwhile: the
// wait is ours, not the client's.
inline boost::asio::awaitable<BodyBudget::Ticket> reserve_body(BodyBudget& budget, std::uint64_t bytes,
                                                               Deadline& deadline) {
    namespace asio = boost::asio;
    struct Pending {
        explicit Pending(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        std::optional<BodyBudget::Ticket> ticket;
    };
    auto executor = co_await asio::this_coro::executor;
    auto pending = std::make_shared<Pending>(executor);
    std::weak_ptr<Pending> weak = pending;
    auto now = budget.reserve(bytes, [weak, executor](BodyBudget::Ticket ticket) {
        if (weak.expired()) return;
        asio::post(executor, [weak, ticket = std::move(ticket)]() mutable {
            if (auto p = weak.lock()) {
                p->ticket = std::move(ticket);
                p->timer.cancel();
            }
        });
    });
    if (now) co_return std::move(*now);
    deadline.expires_never();
    pending->timer.expires_at(asio::steady_timer::time_point::max());
    while (!pending->ticket) {
        boost::system::error_code ec;
        co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::move(*pending->ticket);
}

// Watches the chunks of a body for where its trailer section starts: right after the last chunk's
// line, which ends two bytes past its extensions. Set on the parser before any byte reaches it.
struct ChunkWatch {
    const char* trailer = nullptr;  // valid only during the put() that completes the message
    void operator()(std::uint64_t size, boost::beast::string_view extensions, boost::beast::error_code&) {
        if (size == 0) trailer = extensions.data() + extensions.size();
    }
};

// Makes the ticket cover more than the `held` bytes a body keeps (its bytes so far and what waits
// in the read buffer): a step from the shared part of the budget, or, when that is full, room for
// all the rest of the body at once. `rest` is what the body may still bring.
inline boost::asio::awaitable<void> grow_ticket(BodyBudget& budget, BodyBudget::Ticket& ticket, std::uint64_t held,
                                                std::uint64_t rest, Deadline& deadline) {
    const std::uint64_t want = held + 1 - std::min(ticket.bytes(), held + 1);
    if (auto step = budget.take(std::max(want, std::min(rest, body_budget_step_bytes)))) {
        ticket.merge(std::move(*step));
        co_return;
    }
    ticket.merge(co_await reserve_body(budget, std::max(want, rest + body_read_bytes), deadline));
}

// What a body may still bring: the rest of its declared length, or of the limit.
inline std::uint64_t rest_of(const Parser& parser, std::optional<std::uint64_t> declared) {
    const std::uint64_t body = parser.get().body().size();
    const std::uint64_t total = declared.value_or(max_body_bytes);
    return total - std::min(total, body);
}

// Reads the rest of a body that route admitted. Each read asks for no more than the ticket still
// covers, and the ticket grows as bytes arrive, so the budget counts every byte held for the body
// before it is read. A chunk line or trailer section longer than a request head, and a folded
// trailer line, end the body with an error.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_body(Stream& stream, boost::beast::flat_buffer& buffer,
                                                            Parser& parser, const ChunkWatch& chunks,
                                                            BodyBudget& budget,
                                                            BodyBudget::Ticket& ticket,
                                                            std::optional<std::uint64_t> declared,
                                                            Deadline& deadline, const Limits& limits) {
    namespace asio = boost::asio;
    namespace bh = boost::beast::http;
    boost::system::error_code ec;
    for (;;) {
        // Bytes read along with the head count too, before they reach the body.
        if (buffer.size() > 0 && !ticket.holds_reserve()) {
            const std::uint64_t held = parser.get().body().size() + buffer.size();
            if (ticket.bytes() < held) co_await grow_ticket(budget, ticket, held, rest_of(parser, declared), deadline);
        }
        if (buffer.size() > 0) {
            auto data = buffer.data();
            const auto n = parser.put(data, ec);
            if (!ec && parser.is_done() && chunks.trailer != nullptr) {
                const char* end = static_cast<const char*>(data.data()) + n;
                if (has_folded_line({chunks.trailer, static_cast<std::size_t>(end - chunks.trailer)}))
                    co_return bh::error::bad_obs_fold;
            }
            buffer.consume(n);
            if (ec == bh::error::need_more) {
                ec = {};
            } else if (ec || parser.is_done()) {
                co_return ec;
            }
            // What the parser leaves is a chunk line or trailer section still open.
            if (buffer.size() > max_request_head_bytes) co_return bh::error::bad_chunk;
        }
        const std::uint64_t held = parser.get().body().size() + buffer.size();
        if (ticket.bytes() <= held && !ticket.holds_reserve())
            co_await grow_ticket(budget, ticket, held, rest_of(parser, declared), deadline);
        // Holding the reserve, a body larger than the whole budget still goes on, alone.
        const std::uint64_t room = ticket.bytes() > held ? ticket.bytes() - held : body_read_bytes;
        deadline.expires_after(limits.idle_timeout);
        const auto n = co_await stream.async_read_some(
            buffer.prepare(static_cast<std::size_t>(std::min<std::uint64_t>(room, body_read_bytes))),
            asio::redirect_error(asio::use_awaitable, ec));
        buffer.commit(n);
        if (ec == asio::error::eof) {
            parser.put_eof(ec);
            if (!ec) co_return ec;
        }
        if (ec) co_return ec;
    }
}

// Ends our side of the connection. With `linger`, what the client is still sending is read and
// dropped for a short while first, so that it gets to read our reply instead of a reset.
template <class Stream>
boost::asio::awaitable<void> close_connection(Stream& stream, bool linger, Deadline& deadline) {
    namespace asio = boost::asio;
    auto& socket = boost::beast::get_lowest_layer(stream);
    boost::system::error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec || !linger) co_return;
    deadline.expires_after(lingering_close_timeout);
    std::array<char, 16384> sink;
    while (!ec) co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

// HTTP/1.1 with keep-alive over a stream whose lowest layer is a tcp::socket (plain or TLS).
// `buffer` holds bytes already read from the connection; the deadline is running for the first
// request head.
template <class Stream>
boost::asio::awaitable<void> serve_http1(Stream& stream, boost::beast::flat_buffer& buffer, Deadline& deadline,
                                         const ConnectionContext& context) {
    namespace bh = boost::beast::http;
    namespace asio = boost::asio;
    const Router& router = *context.router;
    const Limits& limits = context.limits;
    boost::system::error_code ec;
    std::string head;  // reused for every reply

    auto refuse = [&](Response answer, unsigned version) -> asio::awaitable<void> {
        if (!co_await write_response(stream, head, answer, version, false, deadline, limits))
            co_await close_connection(stream, true, deadline);
    };

    for (bool first = true;; first = false) {
        if (!first) {
            // Idle between requests until the next one starts, then the head limit applies.
            if (buffer.size() == 0) {
                deadline.expires_after(limits.idle_timeout);
                auto n = co_await stream.async_read_some(buffer.prepare(head_read_bytes),
                                                         asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
                buffer.commit(n);
            }
            deadline.expires_after(limits.head_timeout);
        }

        ChunkWatch chunks;
        Parser parser;
        parser.on_chunk_header(chunks);
        parser.header_limit(max_request_head_bytes);
        // The router decides 415 before 413. (Beast 1.74 treats an empty limit as zero for declared lengths.)
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        ec = co_await parse(stream, buffer, parser, false, deadline, limits);
        if (ec) {
            if (ec == bh::error::header_limit) {
                co_await refuse(plain_reply(431, "Request header fields too large"), 11);
            } else if (is_malformed(ec)) {
                co_await refuse(plain_reply(400, "Malformed HTTP request"), 11);
            }
            co_return;
        }

        auto& message = parser.get();
        const unsigned version = message.version();
        if (is_ambiguous(parser)) {
            co_await refuse(plain_reply(400, "Malformed HTTP request"), version);
            co_return;
        }
        if (has_unsupported_coding(parser)) {
            co_await refuse(plain_reply(501, "Unsupported transfer coding"), version);
            co_return;
        }
        bool keep_alive = message.keep_alive();
        Request request;
        request.method = std::string(message.method_string());
        std::tie(request.path, request.query) = split_target(message.target());
        request.headers.reserve(std::distance(message.begin(), message.end()));
        for (const auto& field : message) {
            request.headers.emplace_back(lower_ascii(field.name_string()), std::string(field.value()));
        }
        std::optional<std::uint64_t> length;
        if (auto declared = parser.content_length()) length = *declared;
        const bool expects_continue = [&] {
            auto expect = find_header(request.headers, "expect");
            return expect && lower_ascii(*expect) == "100-continue";
        }();

        auto admission = router.admit(request.method, request.path, request.headers, length);
        Response response;
        if (admission.reply) {
            response = std::move(*admission.reply);
        } else {
            BodyBudget::Ticket ticket;
            if (admission.read_body && !parser.is_done()) {
                if (expects_continue) {
                    // Room for the first bytes before the client is asked for them.
                    const auto rest = std::min(length.value_or(max_body_bytes), max_body_bytes);
                    co_await grow_ticket(*context.budget, ticket, buffer.size(), rest, deadline);
                    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
                    deadline.expires_after(limits.idle_timeout);
                    co_await asio::async_write(stream, asio::buffer(go_on), asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) co_return;
                }
                parser.body_limit(max_body_bytes);
                parser.eager(true);
                ec = co_await read_body(stream, buffer, parser, chunks, *context.budget, ticket, length, deadline,
                                     limits);
                if (ec == bh::error::body_limit) {
                    co_await refuse(body_too_large(), version);
                    co_return;
                }
                if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;  // timed out
                if (ec == bh::error::bad_obs_fold) {
                    co_await refuse(plain_reply(400, "Malformed HTTP request"), version);
                    co_return;
                }
                if (ec) {
                    co_await refuse(plain_reply(400, "The request body could not be read"), version);
                    co_return;
                }
                request.body = std::move(parser.get().body());
                if (buffer.capacity() > 4 * head_read_bytes) buffer.shrink_to_fit();
            }
            deadline.expires_never();
            response = co_await router.handle(std::move(request));
        }

        // A body nobody read must leave the connection before the next request can be parsed.
        bool drain = false;
        if (!parser.is_done()) {
            drain = keep_alive && !expects_continue && length && *length <= max_drained_body_bytes;
            keep_alive = drain;
        }
        ec = co_await write_response(stream, head, response, version, keep_alive, deadline, limits);
        if (ec) co_return;
        if (drain) {
            parser.body_limit(max_drained_body_bytes);
            parser.eager(true);
            if (co_await parse(stream, buffer, parser, true, deadline, limits)) co_return;
        }
        if (!keep_alive) {
            co_await close_connection(stream, !parser.is_done(), deadline);
            co_return;
        }
    }
}

}  // namespace vantrel::http::detail
