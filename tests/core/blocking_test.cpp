#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/blocking.hpp"
#include "support/held_pool.hpp"

namespace vantrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::HeldThreads;

// Runs `fn` through run_blocking from a coroutine on a one-thread runtime and returns what it resumed with.
template <class F>
auto await_blocking(F fn, asio::thread_pool& pool = blocking_pool()) {
    asio::io_context runtime;
    std::optional<Joined<std::invoke_result_t<F&>>> result;
    std::thread::id resumed_on;
    asio::co_spawn(
        runtime,
        [&]() -> asio::awaitable<void> {
            result = co_await run_blocking(pool, std::move(fn));
            resumed_on = std::this_thread::get_id();
        },
        asio::detached);
    runtime.run();
    EXPECT_EQ(resumed_on, std::this_thread::get_id()) << "resumes on the awaiting coroutine's executor";
    return *result;
}

TEST(RunBlocking, PassesTheResultBackAndRunsOffTheRuntime) {
    auto caller = std::this_thread::get_id();
    auto ok = await_blocking([caller] { return std::this_thread::get_id() != caller; });
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(*ok);

    // The task's own error is its value, not a failure of the task.
    auto err = await_blocking([]() -> Result<int> { return fail("device busy"); });
    ASSERT_TRUE(err.has_value());
    ASSERT_FALSE(err->has_value());
    EXPECT_EQ(err->error().message(), "device busy");
}

TEST(RunBlocking, AnEscapingExceptionIsAFailureOfTheTaskWithItsDescription) {
    auto r = await_blocking([]() -> Result<int> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().description, "boom");

    auto odd = await_blocking([]() -> int { throw 7; });
    ASSERT_FALSE(odd.has_value());
    EXPECT_EQ(odd.error().description, "task panicked");
}

// A task that owns heap memory, handed over as a temporary: GCC 12 once destroyed such state twice.
TEST(RunBlocking, TaskOwningMemoryIsDestroyedOnce) {
    const std::string text(100, 'x');
    auto r = await_blocking([owned = text, list = std::vector<std::string>(3, text)] { return owned.size() + list.size(); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 103u);
    auto e = await_blocking([owned = text]() -> std::size_t { throw std::runtime_error(owned.substr(0, 3)); });
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().description, "xxx");
}


TEST(RunRendering, RunsOnARenderThreadAndHandsBackValueOrException) {
    auto on_render = run_rendering([] { return render_pool().get_executor().running_in_this_thread(); });
    EXPECT_TRUE(on_render);
    EXPECT_THROW(run_rendering([]() -> int { throw std::runtime_error("glyph table"); }), std::runtime_error);

    // A job's step that throws while rendering fails the job's task with the exception's description.
    auto failed = await_blocking([] { return run_rendering([]() -> int { throw std::runtime_error("no font"); }); },
                                 job_pool());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().description, "no font");
}

TEST(RunRendering, CalledFromARenderThreadRunsInPlaceInsteadOfWaitingForAFreeOne) {
    // Every other render thread held: a nested step that queued would wait behind its own caller.
    HeldThreads others(render_pool(), usable_cpus() - 1);
    auto nested = std::async(std::launch::async, [] { return run_rendering([] { return run_rendering([] { return 7; }); }); });
    const bool answered = nested.wait_for(30s) == std::future_status::ready;
    others.release();  // lets a queued inner step run, so a failure here ends instead of hanging
    EXPECT_TRUE(answered);
    EXPECT_EQ(nested.get(), 7);
}

// Rendering holds its own threads: with all of them busy and print jobs queued for them, a step of
// the blocking pool still runs, and the jobs finish once rendering goes on.
TEST(Pools, BlockingStepsDoNotWaitForRendering) {
    std::vector<std::future<Joined<int>>> jobs;
    {
        HeldThreads rendering(render_pool(), usable_cpus());
        for (int i = 0; i < 40; ++i)
            jobs.push_back(std::async(std::launch::async,
                                      [] { return await_blocking([] { return run_rendering([] { return 1; }); }, job_pool()); }));
        auto quick = std::async(std::launch::async, [] { return await_blocking([] { return 2; }); });
        const bool answered = quick.wait_for(30s) == std::future_status::ready;
        rendering.release();  // a step stuck behind the renders ends now instead of hanging the test
        EXPECT_TRUE(answered) << "a blocking step waited for the render pool";
        EXPECT_EQ(quick.get(), 2);
    }
    for (auto& job : jobs) EXPECT_EQ(job.get(), 1);
}

}  // namespace
}  // namespace vantrel
