#pragma once

#include <cstdint>
#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>

namespace vantrel {

// The service: binds the HTTP listener on every IPv4 interface, prints the banner once it listens,
// then, unless NO_TLS is set, sets up the certificate and serves HTTPS on `tls_port` beside it (HTTP
// alone when that set-up fails). Returns early, after logging why, when the HTTP port cannot be bound,
// and otherwise when either server has ended, which the HTTPS one does when its port cannot be bound.
// Run it on the runtime's main loop: both accept loops run there.
boost::asio::awaitable<void> start_server(std::uint16_t port, std::uint16_t tls_port);

}  // namespace vantrel
