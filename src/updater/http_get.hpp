#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace vantrel::updater {

// Why a GET produced no whole body.
struct GetFailure {
    bool response_arrived = false;  // the failure came while reading the body
    std::string description;        // libcurl's own words
};

// An update server's answer is a small JSON object; a longer body is refused as unreadable.
inline constexpr std::size_t max_answer_bytes = std::size_t{1} << 20;
// How long a server may send nothing (while connecting, or after the request) before the GET fails.
inline constexpr std::chrono::seconds default_silence_limit{60};
// The longest a whole GET may take, however steadily the server sends.
inline constexpr std::chrono::seconds default_total_limit{120};

// One GET of `url` (an absolute http or https URL) with libcurl's defaults: proxies from the
// environment, server certificates checked against the system's authorities. A server silent for
// `silence` ends it, and so does `total` passing since the start. Resumes with the whole body (at
// most max_answer_bytes), whatever the HTTP status. Libcurl's multi interface is driven by the
// awaiting coroutine's executor through socket and timer callbacks, so no thread is held while it
// waits.
boost::asio::awaitable<std::expected<std::string, GetFailure>> http_get(
    std::string url, std::chrono::seconds silence = default_silence_limit,
    std::chrono::seconds total = default_total_limit);

}  // namespace vantrel::updater
