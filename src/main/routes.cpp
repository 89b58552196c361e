#include "main/routes.hpp"

#include "main/handlers.hpp"

namespace vantrel {

// One line per route: method, path, handler.
http::Router build_app() {
    http::Router router;
    router.get("/api/health", handlers::health);
    router.get("/api/update/check", handlers::check_update);
    router.get("/api/update/info", handlers::update_info);
    return router;
}

}  // namespace vantrel
