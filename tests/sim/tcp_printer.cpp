/*
 * Simulates a printer that listens on TCP for tests. The constructor binds to a numeric address
 * and reads back the bound port. Then, depending on the mode, it stops there (refuse), fills the
 * accept queue (full_backlog), or starts `serve` on a thread. `serve` polls a wake pipe, the
 * listener and the open connections. It records each connection's bytes, read error and ended flag
 * under `mutex_`, and signals `changed_` so that `wait_for_ended` can block. The modes decide
 * whether a connection is closed at once, answered with status lines, reset after a byte count,
 * paused after one, or never read. `resume` and the destructor both write to the pipe, and the
 * destructor's byte ends the thread.
 */
#include "sim/tcp_printer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>

namespace vantrel::sim {

namespace {

// `errno` is read at the call, so nothing may run in between that could change it.
[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::system_category(), what); }

// The loopback address with `port`; throws for anything that is not a numeric address.
sockaddr_storage make_address(const std::string& host, std::uint16_t port, socklen_t& length) {
    // The two casts view the same storage; only the one matching the parsed family is filled in.
    sockaddr_storage storage{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        length = sizeof v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        length = sizeof v6;
    } else {
        throw std::invalid_argument("not a numeric address: " + host);
    }
    return storage;
}

// A byte on the wake pipe: this one ends the pauses, any other stops the serving thread.
constexpr char resume_command = 1;

void reset_and_close(int fd) {
    // Turning linger on with a zero timeout makes `close` send a reset instead of a normal close,
    // so the sender sees the connection aborted.
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

}  // namespace

TcpPrinter::TcpPrinter(Options options) : options_(std::move(options)) {
    socklen_t length = 0;
    auto address = make_address(options_.host, options_.port, length);
    listener_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw_errno("socket");
    // Lets a printer come back on an address whose earlier connections still linger in TIME_WAIT.
    const int reuse = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // This is set on the listener before `listen`, so the accepted sockets inherit the buffer
    // size.
    if (options_.receive_buffer > 0) {
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer, sizeof options_.receive_buffer);
    }
    // The constructor is throwing, so the destructor will not run; the listener is closed here,
    // after saving `errno` so that `close` cannot overwrite it.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        const int error = errno;
        ::close(listener_);
        throw std::system_error(error, std::system_category(), "bind " + options_.host);
    }
    // `getsockname` gives the port actually bound, which is how a requested port of 0 becomes a
    // real one.
    socklen_t size = length;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);  // same offset for IPv6

    // Without `listen`, connects to this port are refused.
    if (options_.mode == Mode::refuse) return;  // bound, never listening
    if (::listen(listener_, options_.mode == Mode::full_backlog ? 0 : 64) != 0) throw_errno("listen");
    if (options_.mode == Mode::full_backlog) {
        fill_backlog();
        return;
    }
    // The wake pipe and the thread exist only in the serving modes.
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw_errno("pipe2");
    thread_ = std::thread([this] { serve(); });
}

// Byte 0 is not `resume_command`, so `serve` returns; without it, a `poll` with no timeout would
// block the join forever.
TcpPrinter::~TcpPrinter() {
    if (thread_.joinable()) {
        const char stop = 0;
        (void)!::write(wake_[1], &stop, 1);
        thread_.join();
    }
    // Closing comes only after the join, so the serving thread never uses a closed descriptor.
    for (int fd : {wake_[0], wake_[1], listener_}) {
        if (fd >= 0) ::close(fd);
    }
    for (int fd : fillers_) ::close(fd);
    for (auto& c : connections_) {
        if (c.fd >= 0) ::close(c.fd);
    }
}

// With a backlog of 0 the kernel queues one connection and then drops further SYNs, so the
// client's connect neither completes nor fails: it waits for its own timeout.
void TcpPrinter::fill_backlog() {
    socklen_t length = 0;
    const auto address = make_address(options_.host, port_, length);
    // Each non-blocking connect gets 200 ms to become writable; if all 8 are accepted into the
    // queue, the queue never filled and this throws.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) throw_errno("socket");
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 200) == 1) {
            fillers_.push_back(fd);  // queued; the next one may hang
            continue;
        }
        ::close(fd);
        return;  // this one hung: the queue is full
    }
    throw std::runtime_error("the accept queue did not fill up");
}

// A status line of the printer's own; dropped when the sender's buffers are full, as a printer's
// unsolicited status would be.
void TcpPrinter::say(int fd) const {
    (void)!::send(fd, options_.status_line.data(), options_.status_line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void TcpPrinter::serve() {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        // Entries 0 and 1 are the pipe and the listener; connection entries start at 2, and
        // `owners` maps each one back to its index in `connections_`.
        std::vector<pollfd> polled{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        std::vector<std::size_t> owners;
        int timeout = -1;  // until the end of the earliest pause
        {
            std::lock_guard lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                const Connection& c = connections_[i];
                // In hold mode no connection is ever read, so the sent data stays in the kernel
                // buffers; ended connections are skipped.
                if (c.ended || options_.mode == Mode::hold) continue;
                // A paused connection is left out of the poll, and the timeout shrinks to the end
                // of the earliest pause. Rounding up with ceil keeps `poll` from waking before
                // that pause ends. `resumed_` lifts all pauses at once.
                if (c.paused_until && !resumed_ && now < *c.paused_until) {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*c.paused_until - now).count();
                    timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
                    continue;
                }
                polled.push_back({c.fd, POLLIN, 0});
                owners.push_back(i);
            }
        }
        if (::poll(polled.data(), polled.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The pipe is handled before anything else: the resume byte sets `resumed_` and restarts
        // the loop, while any other byte, end of file or failed read ends the thread.
        if (polled[0].revents != 0) {
            char command = 0;
            if (::read(wake_[0], &command, 1) == 1 && command == resume_command) {
                resumed_ = true;
                continue;
            }
            return;
        }

        if (polled[1].revents & POLLIN) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard lock(mutex_);
                // The connection is still recorded, already ended and with no descriptor, so tests
                // can count it.
                if (options_.mode == Mode::close_at_once) {
                    ::close(fd);
                    connections_.push_back({-1, {}, true});
                } else if (options_.mode == Mode::talking) {
                    // Said before the first read: a sender that closes without reading it loses
                    // whatever of its job is still queued.
                    say(fd);
                    connections_.push_back({fd, {}, false});
                } else {
                    connections_.push_back({fd, {}, false});
                }
                // With `pause_after` 0, the pause starts as soon as the connection is accepted.
                if (options_.mode == Mode::pause_after && options_.pause_after == 0) {
                    connections_.back().paused_until = std::chrono::steady_clock::now() + options_.pause_for;
                }
                changed_.notify_all();
            }
        }

        for (std::size_t k = 0; k < owners.size(); ++k) {
            if (polled[k + 2].revents == 0) continue;
            std::lock_guard lock(mutex_);
            Connection& c = connections_[owners[k]];
            std::size_t want = buffer.size();
            // The read is capped so that `bytes` stops exactly at the limit; with `reset_after`
            // 100 and 60 bytes held, at most 40 are read.
            if (options_.mode == Mode::reset_after) want = std::min(want, options_.reset_after - c.bytes.size());
            if (options_.mode == Mode::pause_after && !c.paused_until) {
                want = std::min(want, options_.pause_after - c.bytes.size());
            }
            const ssize_t n = want == 0 ? 0 : ::read(c.fd, buffer.data(), want);
            if (n > 0) c.bytes.append(buffer.data(), static_cast<std::size_t>(n));
            if (n < 0 && errno != EINTR) c.error = errno;
            if (n > 0 && options_.mode == Mode::pause_after && !c.paused_until &&
                c.bytes.size() >= options_.pause_after) {
                c.paused_until = std::chrono::steady_clock::now() + options_.pause_for;
            }
            // Another status line goes out for each 64 KiB received since the last one.
            if (n > 0 && options_.mode == Mode::talking && c.bytes.size() - c.said_at >= (64u << 10)) {
                say(c.fd);
                c.said_at = c.bytes.size();
            }
            const bool reset = options_.mode == Mode::reset_after && c.bytes.size() >= options_.reset_after;
            // Data without a reset keeps the connection open; end of file, a read error or
            // reaching the reset limit closes it and marks it ended.
            if (n > 0 && !reset) continue;
            if (n < 0 && errno == EINTR) continue;
            if (reset) {
                reset_and_close(c.fd);
            } else {
                ::close(c.fd);
            }
            c.fd = -1;
            c.ended = true;
            changed_.notify_all();
        }
    }
}

std::vector<std::string> TcpPrinter::connections() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : connections_) out.push_back(c.bytes);
    return out;
}

// Returns every connection's bytes whether or not `count` connections ended before the timeout, so
// callers must check the result themselves.
std::vector<std::string> TcpPrinter::wait_for_ended(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                      [](const Connection& c) { return c.ended; })) >= count;
    });
    std::vector<std::string> out;
    for (const auto& c : connections_) out.push_back(c.bytes);
    return out;
}

std::vector<int> TcpPrinter::read_errors() const {
    std::lock_guard lock(mutex_);
    std::vector<int> out;
    for (const auto& c : connections_) out.push_back(c.error);
    return out;
}

// Only the serving modes have a pipe to write to.
void TcpPrinter::resume() {
    if (!thread_.joinable()) return;
    (void)!::write(wake_[1], &resume_command, 1);
}

// Returns only the first three octets, each of the last two drawn from 1 to 254.
std::string random_loopback_prefix() {
    std::random_device seed;
    std::uniform_int_distribution<int> part(1, 254);
    return "127." + std::to_string(part(seed)) + "." + std::to_string(part(seed));
}

}  // namespace vantrel::sim
