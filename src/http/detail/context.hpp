#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "http/body_budget.hpp"
#include "http/limits.hpp"
#include "http/router.hpp"

namespace vantrel::http::detail {

// What every connection of one listener shares.
struct ConnectionContext {
    std::shared_ptr<const Router> router;
    Limits limits;
    std::shared_ptr<BodyBudget> budget;  // never null
    std::shared_ptr<boost::asio::ssl::context> tls;  // null on the plain listener
};

}  // namespace vantrel::http::detail
