#pragma once
// The tree's one include of Asio's awaitable, with the rule every coroutine here keeps: it takes
// its parameters by value. A coroutine outlives the call that started it, so a reference it was
// given may name a temporary of that call, or a caller's local, long gone when it resumes. One
// that works on a long-lived owner (a registry, a service) takes it as `Lasting<T>`, which says
// so at the signature; a per-call value is taken by value.
//
// The compiler checks the rule at each coroutine's definition: it finds the promise through
// std::coroutine_traits, whose arguments are the coroutine's own parameter types. The first is
// the object of a member coroutine or lambda, a reference by nature, and is let through as an
// lvalue reference; scripts/check_coroutine_shapes.py, a step of the build, checks a free or
// static member coroutine's first parameter.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <type_traits>

namespace velk {

// An owner handed to a coroutine that outlives it: one of the daemon's parts (stopped only once
// their coroutines are done), or what the awaiting caller holds across the await. Not owning;
// copied as a pointer is.
template <typename T>
class Lasting {
public:
    Lasting(T& owner) noexcept : owner_(&owner) {}  // NOLINT: implicit, callers pass the owner
    // A temporary is nobody's owner: it is gone before the coroutine first resumes. Deleted for
    // `const T` too, where `T&` would bind one.
    Lasting(const T&&) = delete;
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Lasting(Lasting<U> other) noexcept : owner_(other.operator->()) {}

    T& operator*() const noexcept { return *owner_; }
    T* operator->() const noexcept { return owner_; }

private:
    T* owner_;
};

namespace coroutine_rule {

template <typename First>
inline constexpr bool first_ok = !std::is_rvalue_reference_v<First>;

template <typename... Rest>
inline constexpr bool rest_ok = (!std::is_reference_v<Rest> && ...);

}  // namespace coroutine_rule
}  // namespace velk

namespace std {

template <typename T>
struct coroutine_traits<boost::asio::awaitable<T, boost::asio::any_io_executor>> {
    using promise_type = boost::asio::detail::awaitable_frame<T, boost::asio::any_io_executor>;
};

template <typename T, typename First, typename... Rest>
struct coroutine_traits<boost::asio::awaitable<T, boost::asio::any_io_executor>, First, Rest...> {
    static_assert(velk::coroutine_rule::first_ok<First>,
                  "a coroutine takes its parameters by value (velk::Lasting<T> for a long-lived owner)");
    static_assert(velk::coroutine_rule::rest_ok<Rest...>,
                  "a coroutine takes its parameters by value (velk::Lasting<T> for a long-lived owner)");
    using promise_type = boost::asio::detail::awaitable_frame<T, boost::asio::any_io_executor>;
};

}  // namespace std
