/*
 * Times one GET of /api/health through a router that also holds four raw POST routes: each
 * iteration spawns router.handle as a coroutine on a single io_context, runs it to completion, and
 * adds the reply body's size to a total that is kept observable after the loop.
 */
#include <benchmark/benchmark.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "http/router.hpp"

namespace {

using vantrel::http::Request;
using vantrel::http::Response;
using vantrel::http::Router;

// One GET through the whole router: lookup, handler, reply conventions and CORS headers.
void BM_RouterHandleGet(benchmark::State& state) {
    Router router;
    for (const char* path : {"/api/print", "/api/printers/add", "/api/printers/remove", "/api/printers/test"})
        router.post_raw(path, [](std::string) -> boost::asio::awaitable<nlohmann::json> { co_return nullptr; });
    router.get("/api/health", []() -> boost::asio::awaitable<nlohmann::json> {
        co_return nlohmann::json{{"status", "ok"}, {"version", "0.2.0"}, {"name", "標籤"}};
    });
    boost::asio::io_context io;
    std::size_t bytes = 0;
    for (auto _ : state) {
        boost::asio::co_spawn(io, router.handle(Request{"GET", "/api/health", "", {{"origin", "http://localhost"}}, ""}),
                              [&](std::exception_ptr, Response r) { bytes += r.body.size(); });
        io.run();
        // run returns once it is out of work and stays stopped until restarted, so every iteration
        // needs this.
        io.restart();
    }
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_RouterHandleGet);

}  // namespace
