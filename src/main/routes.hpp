#pragma once

#include "http/router.hpp"

namespace vantrel {

// A new router with every route of the API and the framework's layers.
http::Router build_app();

}  // namespace vantrel
