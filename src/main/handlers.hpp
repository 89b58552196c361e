#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

// The route handlers, grouped by the file that serves them. Each one takes its request record, runs
// one awaited blocking step around a plain function of copies of its inputs, and builds the reply.
namespace vantrel::handlers {

using Json = nlohmann::json;

// update_routes.cpp: updates and health.
boost::asio::awaitable<Json> health();
boost::asio::awaitable<Json> check_update();
boost::asio::awaitable<Json> update_info();

}  // namespace vantrel::handlers
