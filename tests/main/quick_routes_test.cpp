#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/blocking.hpp"
#include "main/routes.hpp"
#include "support/held_pool.hpp"

namespace vantrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// With every render thread held and print jobs queued for them, health and the printer list still
// answer: they wait for neither. The bound only catches a route that waits for the held renders.
TEST(QuickRoutes, AnswerWhileRenderingIsSaturated) {
    {
        test::HeldThreads rendering(render_pool(), usable_cpus());
        for (int i = 0; i < 40; ++i)
            asio::post(job_pool(), [] { run_rendering([] { return 0; }); });

        const auto router = build_app();
        for (const std::string path : {"/api/health", "/api/printers"}) {
            auto reply = std::async(std::launch::async, [&router, path] {
                asio::io_context runtime;
                auto answer = asio::co_spawn(
                    runtime, router.handle({.method = "GET", .path = path, .query = "", .headers = {}, .body = ""}),
                    asio::use_future);
                runtime.run();
                return answer.get();
            });
            const bool answered = reply.wait_for(30s) == std::future_status::ready;
            if (!answered) rendering.release();  // a route stuck behind the renders ends now instead of hanging
            EXPECT_TRUE(answered) << path << " waited for rendering";
            EXPECT_EQ(reply.get().status, 200u) << path;
        }
    }
}

}  // namespace
}  // namespace vantrel
