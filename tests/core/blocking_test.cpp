#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/blocking.hpp"

namespace vantrel {
namespace {

namespace asio = boost::asio;

// Runs `fn` through run_blocking from a coroutine on a one-thread runtime and returns what it resumed with.
template <class F>
auto await_blocking(F fn) {
    asio::io_context runtime;
    std::optional<Joined<std::invoke_result_t<F&>>> result;
    std::thread::id resumed_on;
    asio::co_spawn(
        runtime,
        [&]() -> asio::awaitable<void> {
            result = co_await run_blocking(std::move(fn));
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

}  // namespace
}  // namespace vantrel
