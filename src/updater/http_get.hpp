#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace vantrel::updater {

// Why a GET produced no whole body.
struct GetFailure {
    bool response_arrived = false;  // the failure came while reading the body
    std::string description;        // libcurl's own words
};

// One GET of `url` (an absolute http or https URL) with libcurl's defaults: proxies from the
// environment, server certificates checked against the system's authorities, no timeout. Resumes
// with the whole body, whatever the HTTP status. Libcurl's multi interface is driven by the awaiting
// coroutine's executor through socket and timer callbacks, so no thread is held while it waits.
boost::asio::awaitable<std::expected<std::string, GetFailure>> http_get(std::string url);

}  // namespace vantrel::updater
