#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "http/router.hpp"
#include "http/server.hpp"

namespace vantrel::http {

// What every connection of one listener shares.
struct ConnectionContext {
    std::shared_ptr<const Router> router;
    boost::asio::any_io_executor work;  // where request handlers run, off the connection's strand
    Limits limits;
};

}  // namespace vantrel::http
