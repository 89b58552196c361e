#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <charconv>
#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging.hpp"
#include "http/body_budget.hpp"
#include "http/detail/connection.hpp"
#include "http/runtime.hpp"

namespace vantrel::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::shared_ptr<const detail::ConnectionContext> make_context(std::shared_ptr<const Router> router, Limits limits,
                                                              std::shared_ptr<asio::ssl::context> tls) {
    auto budget = limits.body_budget ? limits.body_budget : BodyBudget::shared();
    return std::make_shared<const detail::ConnectionContext>(
        detail::ConnectionContext{std::move(router), std::move(limits), std::move(budget), std::move(tls)});
}

asio::awaitable<void> serve_tls_connection(tcp::socket socket, std::shared_ptr<const detail::ConnectionContext> context) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *context->tls);
    auto deadline = detail::closing_deadline(stream.next_layer());
    detail::DeadlineGuard guard{deadline};
    deadline->expires_after(context->limits.handshake_timeout);
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    deadline->expires_after(context->limits.head_timeout);
    co_await detail::serve_connection(stream, deadline, std::move(context));
}

void start_connection(tcp::socket socket, std::shared_ptr<const detail::ConnectionContext> context) {
    auto executor = socket.get_executor();
    if (context->tls) {
        asio::co_spawn(executor, serve_tls_connection(std::move(socket), std::move(context)), asio::detached);
    } else {
        asio::co_spawn(executor, detail::serve_plain(std::move(socket), std::move(context)), asio::detached);
    }
}

// Takes every pending connection before waiting again, so that a burst leaves the kernel's queue
// as fast as it fills. Each connection is served on `serve_on(socket's executor)`.
template <class ServeOn>
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<const detail::ConnectionContext> context,
                                  std::chrono::milliseconds pause, bool log_failures, ServeOn serve_on) {
    boost::system::error_code ec;
    acceptor->non_blocking(true, ec);
    asio::steady_timer timer(acceptor->get_executor());
    for (;;) {
        tcp::socket socket(serve_on(acceptor->get_executor()));
        acceptor->accept(socket, ec);
        if (!ec) {
            socket.set_option(tcp::no_delay(true), ec);
            start_connection(std::move(socket), context);
            continue;
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            co_await acceptor->async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) continue;
        }
        // Problems of that one connection only.
        if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
            ec == asio::error::connection_reset)
            continue;
        // Closed or cancelled by the owner.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        // Out of descriptors and the like: the condition may pass.
        if (log_failures) logger("vantrel::http").error("Failed to accept a connection: {}", ec.message());
        timer.expires_after(pause);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// With a Runtime, the acceptor's own (main) loop alone waits on the listener and takes every
// pending connection per wake-up, dealing them to the worker loops in turn, one hand-off per loop
// and batch. Worker loops that all waited on the listener themselves were all woken by every
// connection and queued for the socket's lock in the kernel: a burst then overflowed the backlog
// while the loops sat nearly idle. Without a Runtime, connections are served on strands of the
// acceptor's executor.
asio::awaitable<void> accept_everywhere(tcp::acceptor acceptor,
                                        std::shared_ptr<const detail::ConnectionContext> context,
                                        std::chrono::milliseconds pause, bool log_failures) {
    Runtime* runtime = Runtime::of(acceptor.get_executor());
    if (runtime == nullptr) {
        co_await accept_loop(std::make_shared<tcp::acceptor>(std::move(acceptor)), std::move(context), pause,
                             log_failures, [](const asio::any_io_executor& ex) { return asio::make_strand(ex); });
        co_return;
    }

    const auto loops = runtime->loops();
    // Accepted descriptors on their way to a loop; closed if they never get there.
    struct Batch {
        std::vector<int> fds;
        Batch() = default;
        Batch(Batch&& other) noexcept : fds(std::exchange(other.fds, {})) {}
        Batch& operator=(Batch&&) = delete;
        ~Batch() {
            for (int fd : fds) ::close(fd);
        }
    };
    // The accepting thread does no more than accept: the loop registers the socket itself. A batch
    // is handed over before it grows long, so that a loop starts serving while a long burst is still
    // being taken.
    constexpr std::size_t batch_limit = 16;
    std::vector<Batch> batches(loops.size());
    const auto hand_over = [&](std::size_t loop) {
        if (batches[loop].fds.empty()) return;
        asio::post(loops[loop], [batch = std::move(batches[loop]), executor = loops[loop], context]() mutable {
            for (int& fd : batch.fds) {
                boost::system::error_code ec;
                const int taken = std::exchange(fd, -1);
                tcp::socket socket(executor);
                if (socket.assign(tcp::v4(), taken, ec); ec) {
                    ::close(taken);
                    continue;
                }
                socket.set_option(tcp::no_delay(true), ec);
                start_connection(std::move(socket), context);
            }
            batch.fds.clear();
        });
    };
    std::size_t next = 0;
    boost::system::error_code ec;
    acceptor.non_blocking(true, ec);
    asio::steady_timer timer(acceptor.get_executor());
    for (;;) {
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            batches[next].fds.push_back(fd);
            if (batches[next].fds.size() == batch_limit) hand_over(next);
            next = (next + 1) % loops.size();
            continue;
        }
        if (errno == EINTR) continue;
        ec.assign(errno, asio::error::get_system_category());
        for (std::size_t loop = 0; loop < loops.size(); ++loop) hand_over(loop);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) continue;
        }
        // Problems of that one connection only.
        if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
            ec == asio::error::connection_reset)
            continue;
        // Closed or cancelled by the owner.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors and the like: the condition may pass.
        if (log_failures) logger("vantrel::http").error("Failed to accept a connection: {}", ec.message());
        timer.expires_after(pause);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace

Result<tcp::acceptor> make_reuse_listener(const asio::any_io_executor& executor, std::string_view address,
                                          int backlog) {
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
    if (acceptor.listen(backlog, ec); ec) return std::unexpected(Error(ec.message()));
    if (acceptor.non_blocking(true, ec); ec) return std::unexpected(Error(ec.message()));
    return acceptor;
}

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router, Limits limits) {
    co_await accept_everywhere(std::move(acceptor), make_context(std::move(router), std::move(limits), nullptr),
                               std::chrono::seconds(1), true);
}

asio::awaitable<void> serve_tls(tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls,
                                std::shared_ptr<const Router> router, Limits limits) {
    co_await accept_everywhere(std::move(acceptor), make_context(std::move(router), std::move(limits), std::move(tls)),
                               std::chrono::milliseconds(50), false);
}

}  // namespace vantrel::http
