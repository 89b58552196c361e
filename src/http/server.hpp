#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "http/router.hpp"

namespace vantrel::http {

// A client must finish a request head this long after it connects or starts the request.
inline constexpr std::chrono::seconds request_head_timeout{30};
// A connection with no request in progress is closed after this long; also the longest pause a
// client may take while sending a body or reading a reply.
inline constexpr std::chrono::seconds idle_connection_timeout{75};

// Largest request head (request line or pseudo-headers and header fields) we accept.
inline constexpr std::size_t max_request_head_bytes = 64 * 1024;

struct Limits {
    std::chrono::steady_clock::duration head_timeout = request_head_timeout;
    std::chrono::steady_clock::duration idle_timeout = idle_connection_timeout;
};

// An IPv4 listener on "A.B.C.D:PORT" with address reuse, backlog 128, non-blocking. Errors carry
// the operating system's reason ("Address already in use").
Result<boost::asio::ip::tcp::acceptor> make_reuse_listener(const boost::asio::any_io_executor& executor,
                                                           std::string_view address);

// Accepts connections and serves each on a strand of its own, HTTP/2 when it opens with the
// client preface and HTTP/1.1 otherwise. Ends only when the acceptor is closed or cancelled.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                   Limits limits = {});

}  // namespace vantrel::http
