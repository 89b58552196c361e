#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "core/logging.hpp"
#include "http/detail/context.hpp"
#include "http/detail/deadline.hpp"
#include "http/detail/http2_core.hpp"

namespace vantrel::http::detail {

// One HTTP/2 connection over a stream whose lowest layer is a tcp::socket (plain or TLS).
// Everything here, request handlers included, runs on the connection's one loop; the requests of
// one connection are still handled concurrently, each on a coroutine of its own.
template <class Stream>
class Http2Connection final : public Http2Core, public std::enable_shared_from_this<Http2Connection<Stream>> {
public:
    using Clock = std::chrono::steady_clock;

    Http2Connection(Stream stream, std::shared_ptr<Deadline> deadline, std::shared_ptr<const ConnectionContext> context)
        : Http2Core(*context->router, context->budget),
          stream_(std::move(stream)),
          deadline_(std::move(deadline)),
          context_(std::move(context)),
          stall_timer_(stream_.get_executor()) {}

    // Serves the connection until either side ends it. `initial` holds bytes already read, the
    // client preface among them.
    static boost::asio::awaitable<void> run(std::shared_ptr<Http2Connection> self, boost::beast::flat_buffer initial) {
        namespace asio = boost::asio;
        self->deadline_->on_expire([weak = std::weak_ptr<Http2Connection>(self)] {
            if (auto s = weak.lock()) s->expired();
        });
        self->idle();

        auto first = initial.data();
        bool ok = self->receive({static_cast<const char*>(first.data()), first.size()});
        self->rest();
        std::array<char, 16384> buffer;
        boost::system::error_code ec;
        while (ok && !self->closed_) {
            self->flush();
            if (self->closed_) break;
            auto n = co_await self->stream_.async_read_some(asio::buffer(buffer),
                                                            asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            ok = self->receive({buffer.data(), n});
            self->rest();
            self->watch_stalls();
        }
        self->close();
    }

private:
    void dispatch(std::int32_t stream_id, Request request, BodyBudget::Ticket ticket) override {
        ++running_;
        deadline_->expires_never();
        boost::asio::co_spawn(stream_.get_executor(),
                              handle(this->shared_from_this(), stream_id, std::move(request), std::move(ticket)),
                              boost::asio::detached);
    }

    void want_budget(std::int32_t stream_id, std::uint64_t bytes) override {
        auto executor = stream_.get_executor();
        auto weak = this->weak_from_this();
        auto now = context_->budget->reserve(bytes, [weak, executor, stream_id](BodyBudget::Ticket ticket) {
            if (weak.expired()) return;
            boost::asio::post(executor, [weak, stream_id, ticket = std::move(ticket)]() mutable {
                if (auto self = weak.lock(); self && !self->closed_) {
                    self->grant(stream_id, std::move(ticket));
                    self->rest();
                    self->watch_stalls();
                    self->flush();
                }
            });
        });
        if (now) grant(stream_id, std::move(*now));
    }

    static boost::asio::awaitable<void> handle(std::shared_ptr<Http2Connection> self, std::int32_t stream_id,
                                               Request request, BodyBudget::Ticket ticket) {
        Response response;
        try {
            response = co_await self->context_->router->handle(std::move(request));
        } catch (...) {
            response = plain_reply(500, "The request could not be handled");
        }
        ticket = {};
        --self->running_;
        if (self->closed_) co_return;
        self->submit(stream_id, std::move(response));
        self->rest();
        self->flush();
    }

    // Starts writing what the session has to send, unless a write is under way; its completion
    // looks again.
    void flush() {
        namespace asio = boost::asio;
        constexpr std::size_t chunk = 64 * 1024;
        if (writing_ || closed_) return;
        if (!take_output(out_, chunk)) {
            close();
            return;
        }
        if (out_.empty()) {
            if (!alive()) close();  // goodbye sent and nothing left to read
            return;
        }
        writing_ = true;
        deadline_->expires_after(context_->limits.idle_timeout);
        asio::async_write(stream_, asio::buffer(out_),
                          [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                              self->writing_ = false;
                              self->out_.clear();
                              if (ec) {
                                  self->close();
                                  return;
                              }
                              self->rest();
                              self->flush();
                          });
    }

    // A body that makes no progress for the idle limit ends like an idle connection would; other
    // frames (PINGs, other streams) do not keep it. One timer, armed for the body that has gone
    // longest without progress; when it fires early it looks again.
    void watch_stalls() {
        namespace asio = boost::asio;
        if (closed_) return;
        auto oldest = oldest_body_progress();
        if (!oldest) return;
        const auto at = *oldest + context_->limits.idle_timeout;
        if (stall_armed_ && at >= stall_at_) return;
        stall_at_ = at;
        stall_armed_ = true;
        stall_timer_.expires_at(at);
        stall_timer_.async_wait([weak = this->weak_from_this()](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (ec == asio::error::operation_aborted || !self || self->closed_) return;
            self->stall_armed_ = false;
            for (auto id : self->end_stalled_bodies(Clock::now() - self->context_->limits.idle_timeout)) {
                logger("vantrel::http").debug("Reset HTTP/2 stream {} from {}: its body made no progress for {} ms",
                                              id, self->peer(), self->idle_ms());
            }
            self->watch_stalls();
            self->flush();
        });
    }

    void idle() { deadline_->expires_after(context_->limits.idle_timeout); }

    // The idle limit runs while nothing is in progress: no handler running and no body waiting for
    // room in the budget (the peer of such a body may be silent because we are). A write runs under
    // its own limit.
    void rest() {
        if (writing_) return;
        if (running_ == 0 && !waiting_for_room()) {
            idle();
        } else {
            deadline_->expires_never();
        }
    }

    // A peer that stopped reading our replies is cut off; an idle one gets a goodbye first.
    void expired() {
        if (closed_) return;
        if (writing_) {
            logger("vantrel::http").debug("Closed the HTTP/2 connection from {}: our replies went unread for {} ms",
                                          peer(), idle_ms());
            close();
            return;
        }
        logger("vantrel::http").debug("Going away from the HTTP/2 connection from {}: idle for {} ms", peer(),
                                      idle_ms());
        terminate();
        idle();
        flush();
    }

    std::string peer() {
        boost::system::error_code ec;
        const auto endpoint = boost::beast::get_lowest_layer(stream_).remote_endpoint(ec);
        if (ec) return "a closed socket";
        return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    }

    long long idle_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(context_->limits.idle_timeout).count();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        deadline_->stop();
        stall_timer_.cancel();
        boost::system::error_code ec;
        boost::beast::get_lowest_layer(stream_).close(ec);
    }

    Stream stream_;
    std::shared_ptr<Deadline> deadline_;
    std::shared_ptr<const ConnectionContext> context_;
    std::string out_;
    bool closed_ = false;
    bool writing_ = false;
    std::size_t running_ = 0;
    boost::asio::steady_timer stall_timer_;
    Clock::time_point stall_at_;
    bool stall_armed_ = false;
};

template <class Stream>
boost::asio::awaitable<void> serve_http2(Stream stream, boost::beast::flat_buffer initial,
                                         std::shared_ptr<Deadline> deadline,
                                         std::shared_ptr<const ConnectionContext> context) {
    auto connection = std::make_shared<Http2Connection<Stream>>(std::move(stream), std::move(deadline),
                                                                std::move(context));
    co_await Http2Connection<Stream>::run(std::move(connection), std::move(initial));
}

}  // namespace vantrel::http::detail
