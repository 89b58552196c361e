#pragma once

// Raw TCP to network printers: job delivery and the reachability test. One connection per call,
// closed before returning. What a printer sends back is read and dropped, never interpreted.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vantrel::transport::tcp {

// The limits of the transport; the defaults are the agent's. Tests shorten them.
struct Timeouts {
    std::chrono::milliseconds send_connect{5000};
    std::chrono::milliseconds test_connect{3000};
    std::chrono::milliseconds write{10000};  // the longest the printer may take no byte of the job
    // After the whole job is acknowledged, how long a printer may keep the connection open before we
    // close it ourselves; printers that close on our half-close cost nothing of it.
    std::chrono::milliseconds close_wait{1000};
    std::chrono::milliseconds probe{200};    // each address of a network scan
};

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Parses "a.b.c.d:port" or "[ipv6]:port" exactly: no name lookup, no white space, no leading zeros
// in an IPv4 part. Fails with "invalid socket address syntax".
Result<SocketAddress> parse_socket_address(std::string_view text);

// Connects within `timeout` and closes at once without sending or reading anything.
Result<void> try_connect(const SocketAddress& address, std::chrono::milliseconds timeout);

// Writes the whole job to host:port (host an IPv4 address or a bracketed IPv6 one), half-closes and
// succeeds only once the printer has acknowledged every byte; what it sends meanwhile is dropped.
// Errors carry the address parser's or the operating system's message. A failure after connecting
// resets the connection, so that nothing still queued reaches the printer later; what it took before
// stays delivered. A peer that resets the connection gives an error, never a signal.
Result<void> send_tcp(std::string_view host, std::uint16_t port, std::span<const std::uint8_t> data,
                      const Timeouts& timeouts = {});

// "connected" when host:port accepts a connection within the test timeout.
Result<std::string> test_tcp_connection(std::string_view host, std::uint16_t port, const Timeouts& timeouts = {});

}  // namespace vantrel::transport::tcp
