#include "transport/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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

    // Back to blocking writes, each bounded by the write timeout.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeouts.write);
    const timeval limit{static_cast<time_t>(seconds.count()),
                        static_cast<suseconds_t>(
                            std::chrono::duration_cast<std::chrono::microseconds>(timeouts.write - seconds).count())};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return os_error(errno);

    while (!data.empty()) {
        // MSG_NOSIGNAL: a peer that resets the connection must give an error, not end the agent.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);  // a write that timed out gives EAGAIN's message
        }
        if (n == 0) return fail("failed to write whole buffer");
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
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
