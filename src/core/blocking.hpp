#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"  // std::expected, or its stand-in where the library lacks it

namespace vantrel {

// Three pools, so that work of one kind never waits behind work of another:
// - blocking_pool: the short blocking steps of the quick routes (health, printer list, management,
//   device operations), which wait on devices and files, not on the CPU.
// - job_pool: print jobs, whose printer listing, file I/O and delivery may wait seconds on a
//   printer; many run side by side.
// - render_pool: the CPU-bound label building of print jobs, one thread per CPU the process may
//   use, so that rendering never has more threads running than there are CPUs for them.
boost::asio::thread_pool& blocking_pool();
boost::asio::thread_pool& job_pool();
boost::asio::thread_pool& render_pool();

// The CPUs this process may run on: its CPU affinity, lowered to a cgroup CPU quota when one is
// set; at least 1.
std::size_t usable_cpus();

// Waits for the work still queued or running in the pools, jobs first: a job may still hand a
// step to the render pool.
void join_pools();

// A blocking task that did not return: it threw or was cancelled. Routes word this case themselves.
struct JoinError {
    std::string description;
};

// What run_blocking resumes with: the task's own value, or how the task itself failed.
template <class T>
using Joined = std::expected<T, JoinError>;

namespace detail {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> call_in_pool(F fn) {
    co_return fn();
}

template <class F>
auto join_blocking(boost::asio::thread_pool& pool, F fn) -> boost::asio::awaitable<Joined<std::invoke_result_t<F&>>> {
    std::exception_ptr failure;
    try {
        co_return co_await boost::asio::co_spawn(pool, call_in_pool(std::move(fn)), boost::asio::use_awaitable);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        co_return std::unexpected(JoinError{e.what()});
    } catch (...) {
        co_return std::unexpected(JoinError{"task panicked"});
    }
}

}  // namespace detail

// Runs `fn` in `pool` (the blocking pool when none is named) and resumes the awaiting coroutine on
// its own executor with what `fn` returned, or with a JoinError when `fn` threw or the task was
// cancelled.
//
// Not a coroutine itself: GCC 12 destroys a temporary passed by value to a coroutine twice, and a
// coroutine lambda that captures a coroutine's parameter loses it the same way. `fn` reaches the
// coroutines below only as a moved named value.
template <class F>
    requires(!std::is_void_v<std::invoke_result_t<F&>>)
auto run_blocking(boost::asio::thread_pool& pool, F fn) -> boost::asio::awaitable<Joined<std::invoke_result_t<F&>>> {
    return detail::join_blocking(pool, std::move(fn));
}

template <class F>
    requires(!std::is_void_v<std::invoke_result_t<F&>>)
auto run_blocking(F fn) -> boost::asio::awaitable<Joined<std::invoke_result_t<F&>>> {
    return detail::join_blocking(blocking_pool(), std::move(fn));
}

// Runs the CPU-bound step `fn` of a blocking task in the render pool, waits for it and returns what
// it returned; an exception of `fn` comes out here, so the task fails as if it had run `fn` itself.
// The waiting thread holds no CPU, and a job's other steps stay on its own thread. Called from a
// render thread, `fn` runs at once: waiting there for a free render thread could wait forever.
template <class F>
std::invoke_result_t<F&> run_rendering(F fn) {
    if (render_pool().get_executor().running_in_this_thread()) return fn();
    std::packaged_task<std::invoke_result_t<F&>()> task(std::move(fn));
    auto result = task.get_future();
    // Posted inside a plain closure: asio takes a bare packaged_task for a completion token and
    // retrieves its future itself.
    boost::asio::post(render_pool(), [task = std::move(task)]() mutable { task(); });
    return result.get();
}

}  // namespace vantrel
