/*
 * Defines, when the standard library does not declare std::expected, small versions of
 * std::unexpected, std::expected and std::bad_expected_access inside namespace std. expected keeps
 * a value or an error in a variant (index 0 value, index 1 error), and its void form keeps an
 * optional error. Then, for every build, vantrel::Error holds a message and a shared chain of
 * causes, Result<T> pairs any value with Error, and fail formats a message straight into an
 * unexpected Error.
 */
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#if !defined(__cpp_lib_expected)
// clang 14 lacks the concepts support that libstdc++ 12 needs for <expected>, which then declares
// nothing. The clang builds (fuzz targets) get this small stand-in with the operations we use; GCC
// keeps the real one.
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <variant>

namespace std {

template <class E>
class unexpected {
public:
    // The constraint keeps this converting constructor from taking another unexpected, so copies
    // and moves use the implicit constructors.
    template <class G = E>
        requires(!is_same_v<remove_cvref_t<G>, unexpected> && is_constructible_v<E, G>)
    constexpr explicit unexpected(G&& e) : e_(std::forward<G>(e)) {}
    constexpr const E& error() const& noexcept { return e_; }
    constexpr E& error() & noexcept { return e_; }
    constexpr E&& error() && noexcept { return std::move(e_); }

private:
    E e_;
};
// Lets std::unexpected(Error(...)) deduce unexpected<Error>, as fail below relies on.
template <class E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
    // The explicit default constructor stops `{}` from converting to the tag, so only `unexpect`
    // selects the error constructors.
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class E>
class bad_expected_access : public exception {
public:
    // Carries a copy of the error, so the exception outlives the expected it came from.
    explicit bad_expected_access(E e) : e_(std::move(e)) {}
    const char* what() const noexcept override { return "bad expected access"; }
    const E& error() const& noexcept { return e_; }

private:
    E e_;
};

template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;
    template <class U>
    using rebind = expected<U, E>;

    constexpr expected()
        requires is_default_constructible_v<T>
        : v_(in_place_index<0>) {}
    // The constraints keep this constructor from taking an expected or one of the two tags, which
    // leaves those to their own constructors.
    template <class U = T>
        requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
                 !is_same_v<remove_cvref_t<U>, unexpect_t> && is_constructible_v<T, U>)
    constexpr expected(U&& v) : v_(in_place_index<0>, std::forward<U>(v)) {}
    // An unexpected<G> converts its G into E, so for example unexpected<const char*> can build an
    // error of type std::string.
    template <class G>
    constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}
    template <class... A>
    constexpr explicit expected(in_place_t, A&&... a) : v_(in_place_index<0>, std::forward<A>(a)...) {}
    template <class... A>
    constexpr explicit expected(unexpect_t, A&&... a) : v_(in_place_index<1>, std::forward<A>(a)...) {}

    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    // Unlike value(), the dereference operators do no has_value check. On an error, std::get
    // throws std::bad_variant_access.
    constexpr T& operator*() & { return std::get<0>(v_); }
    constexpr const T& operator*() const& { return std::get<0>(v_); }
    constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
    constexpr T* operator->() { return &std::get<0>(v_); }
    constexpr const T* operator->() const { return &std::get<0>(v_); }
    // Throws bad_expected_access holding a copy of the error when there is no value.
    constexpr T& value() & { check(); return std::get<0>(v_); }
    constexpr const T& value() const& { check(); return std::get<0>(v_); }
    constexpr T&& value() && { check(); return std::get<0>(std::move(v_)); }
    // Called on a value, std::get throws std::bad_variant_access.
    constexpr E& error() & { return std::get<1>(v_); }
    constexpr const E& error() const& { return std::get<1>(v_); }
    constexpr E&& error() && { return std::get<1>(std::move(v_)); }
    template <class U>
    constexpr T value_or(U&& other) const& { return has_value() ? **this : static_cast<T>(std::forward<U>(other)); }
    template <class U>
    constexpr T value_or(U&& other) && {
        return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(other));
    }
    template <class... A>
    constexpr T& emplace(A&&... a) { return v_.template emplace<0>(std::forward<A>(a)...); }

    // f must return an expected with the same error type. On an error, that return type is built
    // from `unexpect` and a copy of this error, and f is not called.
    template <class F>
    constexpr auto and_then(F&& f) & { return has_value() ? std::invoke(f, **this) : decltype(std::invoke(f, **this))(unexpect, error()); }
    template <class F>
    constexpr auto and_then(F&& f) const& { return has_value() ? std::invoke(f, **this) : decltype(std::invoke(f, **this))(unexpect, error()); }
    template <class F>
    constexpr auto and_then(F&& f) && {
        using R = decltype(std::invoke(f, std::move(**this)));
        // The rvalue form moves the value into f, or moves the error into the result.
        return has_value() ? std::invoke(f, std::move(**this)) : R(unexpect, std::move(error()));
    }
    template <class F>
    constexpr auto transform(F&& f) const& {
        using U = remove_cv_t<invoke_result_t<F, const T&>>;
        if (!has_value()) return expected<U, E>(unexpect, error());
        // A void-returning f still runs, and success becomes expected<void, E>.
        if constexpr (is_void_v<U>) {
            std::invoke(f, **this);
            return expected<U, E>();
        } else {
            return expected<U, E>(in_place, std::invoke(f, **this));
        }
    }
    template <class F>
    constexpr auto transform(F&& f) && {
        using U = remove_cv_t<invoke_result_t<F, T&&>>;
        if (!has_value()) return expected<U, E>(unexpect, std::move(error()));
        if constexpr (is_void_v<U>) {
            std::invoke(f, std::move(**this));
            return expected<U, E>();
        } else {
            return expected<U, E>(in_place, std::invoke(f, std::move(**this)));
        }
    }
    template <class F>
    constexpr expected or_else(F&& f) const& { return has_value() ? *this : std::invoke(f, error()); }
    template <class F>
    constexpr auto transform_error(F&& f) const& {
        using G = remove_cv_t<invoke_result_t<F, const E&>>;
        // Only the error type changes. A value is copied across unchanged.
        return has_value() ? expected<T, G>(in_place, **this) : expected<T, G>(unexpect, std::invoke(f, error()));
    }

private:
    void check() const {
        if (!has_value()) throw bad_expected_access<E>(std::get<1>(v_));
    }
    variant<T, E> v_;
};

template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // An empty optional means success, so the default-constructed form holds no error.
    constexpr expected() = default;
    template <class G>
    constexpr expected(const unexpected<G>& u) : e_(in_place, u.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& u) : e_(in_place, std::move(u).error()) {}
    constexpr explicit expected(in_place_t) {}
    template <class... A>
    constexpr explicit expected(unexpect_t, A&&... a) : e_(in_place, std::forward<A>(a)...) {}

    constexpr bool has_value() const noexcept { return !e_.has_value(); }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    // Dereferencing the void form does nothing and cannot throw.
    constexpr void operator*() const noexcept {}
    // Throws with a copy of the error if one is held.
    constexpr void value() const {
        if (e_) throw bad_expected_access<E>(*e_);
    }
    constexpr E& error() & { return *e_; }
    constexpr const E& error() const& { return *e_; }
    constexpr E&& error() && { return std::move(*e_); }
    template <class F>
    constexpr auto and_then(F&& f) const& { return has_value() ? std::invoke(f) : decltype(std::invoke(f))(unexpect, error()); }
    template <class F>
    constexpr expected or_else(F&& f) const& { return has_value() ? *this : std::invoke(f, error()); }

private:
    optional<E> e_;
};

}  // namespace std
#endif

#include <fmt/format.h>

namespace vantrel {

// An error message with an optional chain of causes. Replies show only the outermost message.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    // The cause is moved into a shared_ptr to const, so copies of an Error share one chain instead
    // of duplicating it.
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    const std::string& message() const noexcept { return message_; }
    const Error* cause() const noexcept { return cause_.get(); }

    // The message followed by every cause, for logs.
    std::string chain() const {
        std::string out = message_;
        // For example, "Printer write failed" with cause "Broken pipe" gives "Printer write
        // failed: Broken pipe". An Error with no cause gives its message alone.
        for (const Error* c = cause(); c != nullptr; c = c->cause()) {
            out += ": ";
            out += c->message();
        }
        return out;
    }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

// The result type used throughout for operations that fail with an Error.
template <class T>
using Result = std::expected<T, Error>;

// `return fail("Unknown printer type: {}", type);`
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    // fmt::format_string checks the format string against the argument types at compile time.
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace vantrel
