/*
 * Serves one HTTP/2 connection with three coroutines that share one object through a shared_ptr.
 * run reads bytes into receive, write_loop sends whatever take_output yields, and watch ends idle
 * or stalled connections. dispatch starts one handle per request, and handle wakes the writer once
 * it has submitted a reply. The coroutines coordinate through closed_, writing_, running_ and
 * last_activity_, and through cancelling the wake_ timer. close is the single way out: whichever
 * loop stops first calls it, and that ends the others.
 */
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/context.hpp"
#include "http/http2_core.hpp"

namespace vantrel::http {

// One HTTP/2 connection over any stream whose lowest layer is a beast::tcp_stream (plain or TLS).
// Everything here runs on the stream's executor, a strand; request handlers run on the context's
// work executor, so the requests of one connection are handled concurrently.
template <class Stream>
class Http2Connection final : public Http2Core, public std::enable_shared_from_this<Http2Connection<Stream>> {
public:
    using Clock = std::chrono::steady_clock;

    Http2Connection(Stream stream, ConnectionContext context)
        : Http2Core(*context.router),
          stream_(std::move(stream)),
          context_(std::move(context)),
          wake_(stream_.get_executor()),
          watchdog_(stream_.get_executor()) {}

    // Serves the connection until either side ends it. `initial` holds bytes already read, the
    // client preface among them.
    static boost::asio::awaitable<void> run(std::shared_ptr<Http2Connection> self, boost::beast::flat_buffer initial) {
        namespace asio = boost::asio;
        auto& lowest = boost::beast::get_lowest_layer(self->stream_);
        // A tcp_stream expiry would cancel reads that are meant to wait indefinitely between
        // requests, so all deadlines come from the watch coroutine instead.
        lowest.expires_never();  // the watchdog keeps time here
        self->last_activity_ = Clock::now();
        auto ex = self->stream_.get_executor();
        // Each spawned coroutine holds its own copy of self, so the connection lives until the
        // last of them returns.
        asio::co_spawn(ex, write_loop(self), asio::detached);
        asio::co_spawn(ex, watch(self), asio::detached);

        auto first = initial.data();
        // If the buffered bytes already fail receive, the read loop never starts and the
        // connection is closed at once.
        bool ok = self->receive({static_cast<const char*>(first.data()), first.size()});
        std::array<char, 16384> buffer;
        boost::system::error_code ec;
        while (ok && !self->closed_) {
            // Cancelling wake_ lets the writer send anything the preceding receive queued while
            // this coroutine waits for more input.
            self->wake();
            auto n = co_await self->stream_.async_read_some(asio::buffer(buffer),
                                                            asio::redirect_error(asio::use_awaitable, ec));
            // End of stream, a read error, or the socket being closed by close all end the loop
            // here.
            if (ec) break;
            self->last_activity_ = Clock::now();
            ok = self->receive({buffer.data(), n});
        }
        self->close();
    }

private:
    void dispatch(std::int32_t stream_id, Request request) override {
        // running_ is raised before the handler starts, so watch never counts a pending request as
        // idle time.
        ++running_;
        boost::asio::co_spawn(stream_.get_executor(), handle(this->shared_from_this(), stream_id, std::move(request)),
                              boost::asio::detached);
    }

    // The router runs on the work executor. The coroutine then resumes on the connection's
    // executor, so every member touched after the co_await is touched there.
    static boost::asio::awaitable<void> handle(std::shared_ptr<Http2Connection> self, std::int32_t stream_id,
                                               Request request) {
        Response response;
        try {
            response = co_await boost::asio::co_spawn(self->context_.work,
                                                      self->context_.router->handle(std::move(request)),
                                                      boost::asio::use_awaitable);
        } catch (...) {
            response = plain_reply(500, "The request could not be handled");
        }
        --self->running_;
        // Restarting the idle clock here means the idle limit counts from the last reply, not from
        // the last bytes read.
        self->last_activity_ = Clock::now();
        // After close the reply is dropped, because nothing would write it.
        if (self->closed_) co_return;
        self->submit(stream_id, std::move(response));
        self->wake();
    }

    static boost::asio::awaitable<void> write_loop(std::shared_ptr<Http2Connection> self) {
        namespace asio = boost::asio;
        constexpr std::size_t chunk = 64 * 1024;
        boost::system::error_code ec;
        while (!self->closed_) {
            if (!self->take_output(self->out_, chunk)) break;
            if (!self->out_.empty()) {
                // writing_ and write_started_ let watch tell a peer that has stopped reading from
                // a connection that is merely quiet.
                self->writing_ = true;
                self->write_started_ = Clock::now();
                co_await asio::async_write(self->stream_, asio::buffer(self->out_),
                                           asio::redirect_error(asio::use_awaitable, ec));
                self->writing_ = false;
                // out_ must stay unchanged until async_write completes, because the buffer passed
                // to it refers to its bytes.
                self->out_.clear();
                if (ec) break;
                // Looping straight back to take_output means a wake() that arrived during the
                // write, when no wait was pending to cancel, is not lost.
                continue;
            }
            if (!self->alive()) break;  // goodbye sent and nothing left to read
            // With the expiry at the maximum, the wait ends only when wake() or close() cancels
            // it; the error code is ignored and the loop re-checks.
            self->wake_.expires_at(Clock::time_point::max());
            co_await self->wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        self->close();
    }

    // Ends a connection that has had no traffic and no request in progress for the idle limit,
    // and one whose peer stopped reading our replies.
    static boost::asio::awaitable<void> watch(std::shared_ptr<Http2Connection> self) {
        namespace asio = boost::asio;
        const auto idle = self->context_.limits.idle_timeout;
        boost::system::error_code ec;
        while (!self->closed_) {
            auto now = Clock::now();
            Clock::time_point deadline;
            // Example with a 75 s limit: a write begun at t=10 s gives a deadline of 85 s. Once
            // that passes while still writing, the loop breaks and the connection is closed.
            if (self->writing_) {
                deadline = self->write_started_ + idle;
            } else if (self->running_ > 0) {
                // While a handler runs, the deadline is always in the future, so the coroutine
                // just sleeps a full period and checks again.
                deadline = now + idle;
            } else {
                deadline = self->last_activity_ + idle;
            }
            if (now >= deadline) {
                if (self->writing_) break;
                self->terminate();
                // Resetting last_activity_ gives the writer another full idle period to send what
                // terminate queued, instead of firing again immediately.
                self->last_activity_ = now;
                self->wake();
                continue;
            }
            self->watchdog_.expires_at(deadline);
            co_await self->watchdog_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        self->close();
    }

    void wake() { wake_.cancel(); }

    // close is idempotent because every loop calls it on exit. Cancelling both timers and closing
    // the socket makes each remaining loop see closed_ or fail its pending operation.
    void close() {
        if (closed_) return;
        closed_ = true;
        wake_.cancel();
        watchdog_.cancel();
        boost::beast::get_lowest_layer(stream_).close();
    }

    Stream stream_;
    ConnectionContext context_;
    boost::asio::steady_timer wake_;
    boost::asio::steady_timer watchdog_;
    std::string out_;
    bool closed_ = false;
    bool writing_ = false;
    // Handlers dispatched whose replies have not yet been submitted.
    std::size_t running_ = 0;
    Clock::time_point last_activity_{};
    Clock::time_point write_started_{};
};

template <class Stream>
boost::asio::awaitable<void> serve_http2(Stream stream, boost::beast::flat_buffer initial, ConnectionContext context) {
    // A shared_ptr is required: dispatch calls shared_from_this, and the detached coroutines keep
    // the object alive.
    auto connection = std::make_shared<Http2Connection<Stream>>(std::move(stream), std::move(context));
    co_await Http2Connection<Stream>::run(std::move(connection), std::move(initial));
}

}  // namespace vantrel::http
