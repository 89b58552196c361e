#include "transport/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <cstring>
#include <system_error>

namespace vantrel::transport::tcp {

namespace {

std::unexpected<Error> os_error(int code) { return std::unexpected(Error(std::system_category().message(code))); }

std::unexpected<Error> syntax_error() { return std::unexpected(Error("invalid socket address syntax")); }

class Socket {
public:
    explicit Socket(int fd) noexcept : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket& operator=(Socket&&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// A decimal number of up to `max_digits` digits, the whole of `text`, not above `max`.
bool parse_decimal(std::string_view text, std::size_t max_digits, unsigned max, bool allow_leading_zero,
                   unsigned& out) {
    if (text.empty() || text.size() > max_digits) return false;
    if (!allow_leading_zero && text.size() > 1 && text.front() == '0') return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out <= max;
}

bool parse_ipv4(std::string_view text, in_addr& out) {
    std::uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return false;
        unsigned byte = 0;
        if (!parse_decimal(text.substr(0, dot), 3, 255, false, byte)) return false;
        value = value << 8 | byte;
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    out.s_addr = htonl(value);
    return true;
}

// Connects without blocking past `timeout`; the socket is left non-blocking.
Result<Socket> connect_within(const SocketAddress& address, std::chrono::milliseconds timeout) {
    Socket socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) return os_error(errno);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
        return socket;
    }
    if (errno != EINPROGRESS && errno != EINTR) return os_error(errno);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return os_error(ETIMEDOUT);
        pollfd p{socket.get(), POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (ready == 0) return os_error(ETIMEDOUT);
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return os_error(errno);
        if (error != 0) return os_error(error);
        return socket;
    }
}

// Reads and drops whatever the printer has sent, so that our close never finds unread bytes (which
// makes the kernel reset the connection and drop what is still queued). Sets `peer_closed` at the
// printer's end of stream; a read error is the connection's failure.
Result<void> drop_input(int fd, bool& peer_closed) {
    char sink[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) {
            peer_closed = true;
            return {};
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        return os_error(errno);
    }
}

// Bytes of ours the printer has not acknowledged yet, the FIN of a half-close included.
Result<int> unacknowledged(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return os_error(errno);
    return queued;
}

// The socket's pending error (a reset, say), if any; reading it clears it.
std::optional<int> pending_error(int fd) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    if (error != 0) return error;
    return std::nullopt;
}

int poll_ms(std::chrono::steady_clock::duration left) {
    return static_cast<int>(std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

// Writes the whole job on the non-blocking socket, reading and dropping what the printer says in the
// meantime (a printer that talks and is never read may stop reading itself). Fails with EAGAIN's
// message when the printer takes no byte for `stall`, as a blocking write with that limit would.
Result<void> send_all(int fd, std::span<const std::uint8_t> data, std::chrono::milliseconds stall, bool& peer_closed) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + stall;
    while (!data.empty()) {
        // MSG_NOSIGNAL: a peer that resets the connection must give an error, not end the agent.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data = data.subspan(static_cast<std::size_t>(n));
            deadline = Clock::now() + stall;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
        if (n == 0) return fail("failed to write whole buffer");

        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return os_error(EAGAIN);
        pollfd p{fd, static_cast<short>(POLLOUT | (peer_closed ? 0 : POLLIN)), 0};
        const int ready = ::poll(&p, 1, poll_ms(left));
        if (ready < 0 && errno != EINTR) return os_error(errno);
        if (ready > 0 && (p.revents & POLLIN)) {
            if (auto read = drop_input(fd, peer_closed); !read) return read;
        }
    }
    return {};
}

// After the last byte: half-close, then read and drop until the printer closes. The job has left
// once every byte and our FIN are acknowledged (SIOCOUTQ is 0); until then the printer must take
// more of it within each `write` period, as during the writes. A printer that keeps the connection
// open after that is given `close_wait` to close it, then we close ours.
Result<void> finish_delivery(int fd, const Timeouts& timeouts, bool peer_closed) {
    using Clock = std::chrono::steady_clock;
    if (::shutdown(fd, SHUT_WR) != 0) {
        // A reset that came after the last write leaves the socket unconnected: report the reset.
        const int error = errno;
        return os_error(pending_error(fd).value_or(error));
    }
    auto progress_deadline = Clock::now() + timeouts.write;
    std::optional<Clock::time_point> close_deadline;
    int last_queued = std::numeric_limits<int>::max();
    auto step = std::chrono::milliseconds(1);  // acknowledgements wake no poll: look again soon
    for (;;) {
        auto queued = unacknowledged(fd);
        if (!queued) return std::unexpected(std::move(queued.error()));
        const auto now = Clock::now();
        Clock::duration wait;
        if (*queued == 0) {
            if (peer_closed) return {};
            if (!close_deadline) close_deadline = now + timeouts.close_wait;
            wait = *close_deadline - now;
            if (wait <= Clock::duration::zero()) return {};
        } else {
            // A reset or another error before the printer acknowledged everything: the job did not
            // arrive whole.
            if (auto error = pending_error(fd)) return os_error(*error);
            if (*queued < last_queued) {
                last_queued = *queued;
                progress_deadline = now + timeouts.write;
            }
            if (progress_deadline <= now) return os_error(EAGAIN);
            wait = std::min<Clock::duration>(progress_deadline - now, step);
            step = std::min(step * 2, std::chrono::milliseconds(50));
        }
        // Once the printer has closed its side the socket stays readable: only sleep then.
        pollfd p{peer_closed ? -1 : fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, poll_ms(wait));
        if (ready < 0 && errno != EINTR) return os_error(errno);
        if (ready > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP))) {
            if (auto read = drop_input(fd, peer_closed); !read) {
                auto after = unacknowledged(fd);
                if (after && *after == 0) return {};  // everything had arrived before the reset
                return read;
            }
        }
    }
}

}  // namespace

Result<SocketAddress> parse_socket_address(std::string_view text) {
    SocketAddress address;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return syntax_error();
        const std::string host(text.substr(1, close - 1));
        if (host.find('\0') != std::string::npos) return syntax_error();
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address.storage);
        if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) return syntax_error();
        v6.sin6_family = AF_INET6;
        address.length = sizeof(sockaddr_in6);
        port_text = text.substr(close + 2);
    } else {
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) return syntax_error();
        auto& v4 = reinterpret_cast<sockaddr_in&>(address.storage);
        if (!parse_ipv4(text.substr(0, colon), v4.sin_addr)) return syntax_error();
        v4.sin_family = AF_INET;
        address.length = sizeof(sockaddr_in);
        port_text = text.substr(colon + 1);
    }
    unsigned port = 0;
    if (!parse_decimal(port_text, 5, 65535, true, port)) return syntax_error();
    // sin_port and sin6_port sit at the same offset.
    reinterpret_cast<sockaddr_in&>(address.storage).sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

Result<void> try_connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
    auto socket = connect_within(address, timeout);
    if (!socket) return std::unexpected(std::move(socket.error()));
    return {};
}

Result<void> send_tcp(std::string_view host, std::uint16_t port, std::span<const std::uint8_t> data,
                      const Timeouts& timeouts) {
    auto address = parse_socket_address(fmt::format("{}:{}", host, port));
    if (!address) return std::unexpected(std::move(address.error()));
    auto socket = connect_within(*address, timeouts.send_connect);
    if (!socket) return std::unexpected(std::move(socket.error()));
    const int fd = socket->get();
    bool peer_closed = false;
    auto delivered = send_all(fd, data, timeouts.write, peer_closed);
    if (delivered) delivered = finish_delivery(fd, timeouts, peer_closed);
    // A plain close would leave the kernel sending what is still queued: a printer that reads
    // again later would print a job we reported as failed. Reset the connection instead.
    if (!delivered) {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    return delivered;
}

Result<std::string> test_tcp_connection(std::string_view host, std::uint16_t port, const Timeouts& timeouts) {
    auto address = parse_socket_address(fmt::format("{}:{}", host, port));
    if (!address) return std::unexpected(std::move(address.error()));
    if (auto connected = try_connect(*address, timeouts.test_connect); !connected) {
        return std::unexpected(std::move(connected.error()));
    }
    return std::string("connected");
}

}  // namespace vantrel::transport::tcp
