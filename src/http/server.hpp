#pragma once

#include <memory>
#include <string_view>
#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/error.hpp"
#include "http/limits.hpp"
#include "http/router.hpp"

namespace vantrel::http {

// Pending connections the plain listener keeps.
inline constexpr int http_backlog = 128;

// An IPv4 listener on "A.B.C.D:PORT" with address reuse, the given backlog, non-blocking. Errors
// carry the operating system's reason ("Address already in use").
Result<boost::asio::ip::tcp::acceptor> make_reuse_listener(const boost::asio::any_io_executor& executor,
                                                           std::string_view address, int backlog = http_backlog);

// Accepts connections and serves each for its whole life on one worker loop of the Runtime whose
// main loop runs this (accepting on threads of its own, or on the main loop when none of them can
// be set up; on strands of the acceptor's executor when no Runtime does), HTTP/2 when it opens with
// the client preface and HTTP/1.1 otherwise. A failed accept is logged and retried after a second.
// Never ends on its own (without a Runtime: until the acceptor is closed).
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                   Limits limits = {});

// The same over TLS: each connection must finish its handshake within limits.handshake_timeout,
// then is served as above. A failed accept is retried after 50 ms.
boost::asio::awaitable<void> serve_tls(boost::asio::ip::tcp::acceptor acceptor,
                                       std::shared_ptr<boost::asio::ssl::context> tls,
                                       std::shared_ptr<const Router> router, Limits limits = {});

namespace detail {
// Creates the epoll set of each thread that accepts for a Runtime (epoll_create1); tests replace it
// to make that set-up fail.
extern int (*make_accept_waiter)(int flags);
}  // namespace detail

}  // namespace vantrel::http
