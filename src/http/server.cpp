#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>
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

int (*detail::make_accept_waiter)(int flags) = ::epoll_create1;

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

// A descriptor on its way to a worker loop; closed if it never gets there.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Threads that accept from one listener for the worker loops. Each waits on an epoll instance of
// its own where the listener is exclusive: the kernel wakes one waiting thread per
// arriving connection, not all, and the woken thread takes every connection pending. So none queue
// for the socket's lock, and a thread that the scheduler keeps waiting holds up nothing: the next
// connection wakes the next thread. (Worker loops that all waited on the listener in their event
// loops were all woken by every connection and queued for the socket's lock; a burst then
// overflowed the backlog while the loops sat nearly idle. A single accepting thread falls behind as
// soon as it waits for a processor.) Four threads, at most: each idle one the kernel wakes adds a
// thread switch to a connection's path (with eight, short connections were served 10 % slower; with
// two, bursts on a machine busy with other work drained slower). Stopped on destruction.
class Acceptors {
public:
    Acceptors(int listener, const std::vector<asio::any_io_executor>& loops,
              std::shared_ptr<const detail::ConnectionContext> context, std::chrono::milliseconds pause,
              bool log_failures)
        : listener_(listener), loops_(loops), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (stop_.get() < 0) {
            logger("vantrel::http").error("Failed to start accepting: {}", std::strerror(errno));
            return;
        }
        for (std::size_t i = 0; i < std::min(loops.size(), accepting_threads); ++i) {
            Descriptor waiter(detail::make_accept_waiter(EPOLL_CLOEXEC));
            epoll_event on_listener{.events = EPOLLIN | EPOLLEXCLUSIVE, .data = {.fd = listener_}};
            epoll_event on_stop{.events = EPOLLIN, .data = {.fd = stop_.get()}};
            if (waiter.get() < 0 || ::epoll_ctl(waiter.get(), EPOLL_CTL_ADD, listener_, &on_listener) != 0 ||
                ::epoll_ctl(waiter.get(), EPOLL_CTL_ADD, stop_.get(), &on_stop) != 0) {
                logger("vantrel::http").error("Failed to start accepting: {}", std::strerror(errno));
                continue;
            }
            try {
                threads_.emplace_back([this, waiter = std::move(waiter), context, pause, log_failures] {
                    run(waiter.get(), context, pause, log_failures);
                });
            } catch (const std::system_error& e) {  // the threads that started still take connections
                logger("vantrel::http").error("Failed to start accepting: {}", e.what());
            }
        }
    }
    Acceptors(const Acceptors&) = delete;
    Acceptors& operator=(const Acceptors&) = delete;
    bool accepting() const { return !threads_.empty(); }
    ~Acceptors() {
        stopping_ = true;
        if (stop_.get() >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(stop_.get(), &one, sizeof one);  // stays readable: wakes all
        }
        threads_.clear();  // joins
    }

private:
    static constexpr std::size_t accepting_threads = 4;
    static constexpr std::size_t hand_over_at = 64;

    void run(int waiter, const std::shared_ptr<const detail::ConnectionContext>& context,
             std::chrono::milliseconds pause, bool log_failures) {
        // Dealt to the loops in turn: the kernel wakes the same waiting thread first whenever it
        // can, and a loop per thread would pile the connections on one loop.
        std::vector<std::vector<Descriptor>> batches(loops_.size());
        std::size_t held = 0;
        const auto hand_over = [&] {
            held = 0;
            for (std::size_t i = 0; i < loops_.size(); ++i) {
                if (batches[i].empty()) continue;
                auto sockets = std::exchange(batches[i], {});
                asio::post(loops_[i], [sockets = std::move(sockets), loop = loops_[i], context]() mutable {
                    for (auto& fd : sockets) {
                        const int taken = fd.release();
                        boost::system::error_code ec;
                        tcp::socket socket(loop);
                        if (socket.assign(tcp::v4(), taken, ec); ec) {
                            ::close(taken);
                            continue;
                        }
                        socket.set_option(tcp::no_delay(true), ec);
                        start_connection(std::move(socket), context);
                    }
                });
            }
        };
        while (!stopping_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                batches[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()].emplace_back(fd);
                // A flood that never lets the queue run empty is still served as it is taken.
                if (++held == hand_over_at) hand_over();
                continue;
            }
            const int error = errno;
            hand_over();
            if (error == EAGAIN || error == EWOULDBLOCK) {
                epoll_event event{};
                ::epoll_wait(waiter, &event, 1, -1);
                continue;
            }
            // Problems of that one connection only.
            if (error == EINTR || error == ECONNREFUSED || error == ECONNABORTED || error == ECONNRESET) continue;
            // Out of descriptors and the like: the condition may pass.
            if (log_failures) {
                const boost::system::error_code ec(error, asio::error::get_system_category());
                logger("vantrel::http").error("Failed to accept a connection: {}", ec.message());
            }
            pollfd stop{.fd = stop_.get(), .events = POLLIN, .revents = 0};
            ::poll(&stop, 1, static_cast<int>(pause.count()));
        }
    }

    int listener_;
    std::vector<asio::any_io_executor> loops_;
    Descriptor stop_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> next_{0};
    std::vector<std::jthread> threads_;
};

// With a Runtime, threads of its own accept and hand each connection to a worker loop, which
// serves it for its whole life; if none of them can be set up, the main loop accepts for the
// worker loops instead. Without a Runtime, connections are served on strands of the acceptor's
// executor.
asio::awaitable<void> accept_everywhere(tcp::acceptor acceptor,
                                        std::shared_ptr<const detail::ConnectionContext> context,
                                        std::chrono::milliseconds pause, bool log_failures) {
    Runtime* runtime = Runtime::of(acceptor.get_executor());
    if (runtime == nullptr) {
        co_await accept_loop(std::make_shared<tcp::acceptor>(std::move(acceptor)), std::move(context), pause,
                             log_failures, [](const asio::any_io_executor& ex) { return asio::make_strand(ex); });
        co_return;
    }

    const auto executor = acceptor.get_executor();
    boost::system::error_code ec;
    const int listener = acceptor.release(ec);
    if (ec) {
        logger("vantrel::http").error("Failed to share the listener: {}", ec.message());
        co_return;
    }
    // Closed after the threads that use it have ended.
    Descriptor owned_listener(listener);
    const auto loops = runtime->loops();
    {
        const Acceptors acceptors(listener, loops, context, pause, log_failures);
        if (acceptors.accepting()) {
            // Serving goes on until the process ends or the runtime stops, which drops this coroutine.
            asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
            co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            co_return;
        }
    }
    // Slower under bursts than threads of their own, but the port keeps being served.
    tcp::acceptor fallback(executor);
    if (fallback.assign(tcp::v4(), listener, ec); ec) {
        logger("vantrel::http").error("Failed to accept on the main loop: {}", ec.message());
        co_return;
    }
    owned_listener.release();
    logger("vantrel::http").warn("Accepting on the main loop instead");
    // The loops by pointer: GCC 12 freed a vector captured by a temporary of this co_await twice.
    co_await accept_loop(std::make_shared<tcp::acceptor>(std::move(fallback)), std::move(context), pause, log_failures,
                         [loops = &loops, next = std::size_t{0}](const asio::any_io_executor&) mutable {
                             return (*loops)[next++ % loops->size()];
                         });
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
