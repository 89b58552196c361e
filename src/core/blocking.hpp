#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"  // std::expected, or its stand-in where the library lacks it

namespace vantrel {

// The pool where blocking work (USB transfers, job sends, probes, file I/O) runs, off the I/O threads.
boost::asio::thread_pool& blocking_pool();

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
auto join_blocking(F fn) -> boost::asio::awaitable<Joined<std::invoke_result_t<F&>>> {
    std::exception_ptr failure;
    try {
        co_return co_await boost::asio::co_spawn(blocking_pool(), call_in_pool(std::move(fn)),
                                                 boost::asio::use_awaitable);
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

// Runs `fn` in the blocking pool and resumes the awaiting coroutine on its own executor with what
// `fn` returned, or with a JoinError when `fn` threw or the task was cancelled.
//
// Not a coroutine itself: GCC 12 destroys a temporary passed by value to a coroutine twice, and a
// coroutine lambda that captures a coroutine's parameter loses it the same way. `fn` reaches the
// coroutines below only as a moved named value.
template <class F>
    requires(!std::is_void_v<std::invoke_result_t<F&>>)
auto run_blocking(F fn) -> boost::asio::awaitable<Joined<std::invoke_result_t<F&>>> {
    return detail::join_blocking(std::move(fn));
}

}  // namespace vantrel
