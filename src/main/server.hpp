#pragma once

#include <cstdint>
#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>

namespace vantrel {

// The service: binds the HTTP listener on every IPv4 interface, prints the banner once it listens and
// serves until the process ends. Returns early, after logging why, when the port cannot be bound.
boost::asio::awaitable<void> start_server(std::uint16_t port, std::uint16_t tls_port);

}  // namespace vantrel
