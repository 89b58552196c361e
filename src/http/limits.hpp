#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantrel::http {

class BodyBudget;

// Largest request body any route accepts.
inline constexpr std::uint64_t max_body_bytes = 52428800;

// Largest request head (request line or pseudo-headers and header fields) we accept; also the
// largest chunk line (size and extensions) and trailer section of a chunked body.
inline constexpr std::size_t max_request_head_bytes = 64 * 1024;

// What all request bodies in flight may hold together before further bodies wait.
inline constexpr std::uint64_t body_budget_bytes = 512ull * 1024 * 1024;
// The part of that budget kept for one body at a time, so that one body can always be read to its
// end: the largest body plus what its connection buffers around it.
inline constexpr std::uint64_t body_budget_reserve_bytes = max_body_bytes + 1024 * 1024;
// A body takes room in the budget this much at a time as its bytes arrive.
inline constexpr std::uint64_t body_budget_step_bytes = 64 * 1024;

// A client must finish a request head this long after it connects or starts the request.
inline constexpr std::chrono::seconds request_head_timeout{30};
// A connection with no request in progress is closed after this long; also the longest pause a
// client may take while sending a body or reading a reply.
inline constexpr std::chrono::seconds idle_connection_timeout{75};
// A TLS client must finish its handshake this long after it connects.
inline constexpr std::chrono::seconds tls_handshake_timeout{10};

// What the sessions of one listener enforce.
struct Limits {
    std::chrono::steady_clock::duration head_timeout = request_head_timeout;
    std::chrono::steady_clock::duration idle_timeout = idle_connection_timeout;
    std::chrono::steady_clock::duration handshake_timeout = tls_handshake_timeout;
    // Shared by every listener of the process unless a caller brings its own.
    std::shared_ptr<BodyBudget> body_budget = nullptr;
};

}  // namespace vantrel::http
