#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"

namespace vantrel {

// The pool where blocking work (USB transfers, job sends, probes) runs, off the I/O threads.
boost::asio::thread_pool& blocking_pool();

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace detail

// Runs `fn` (returning some Result<T>) in the blocking pool and resumes the awaiting coroutine on its
// own executor with that Result. An exception escaping `fn` becomes the error "join error: {what}".
template <class F>
    requires detail::IsResult<std::invoke_result_t<F&>>::value
auto run_blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr failure;
    try {
        co_return co_await boost::asio::co_spawn(
            blocking_pool(), [f = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
            boost::asio::use_awaitable);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        co_return fail("join error: {}", e.what());
    } catch (...) {
        co_return fail("join error: {}", "task panicked");
    }
}

}  // namespace vantrel
