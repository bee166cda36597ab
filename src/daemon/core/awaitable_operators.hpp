#pragma once
// `a || b` and `a && b` of awaitables, as Asio's experimental operators, for runtimes of several
// threads. Asio runs each operand as a coroutine of its own on the caller's executor and cancels
// the others from the thread of the one that decides: on a context run by several threads the
// cancellation then meets an operand mid-step on another thread, and the daemon died in the
// cancellation slot (most often when both operands became ready at once, as after a SIGSTOP).
// A caller that is not on a strand runs the group on a strand of its own executor here.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velk::awaitable_group {
// Whether what runs on `ex` runs one step at a time already.
bool runs_in_order(const boost::asio::any_io_executor& ex);

// What co_spawn can hand back: it needs a result it can default-construct.
template <typename T>
boost::asio::awaitable<std::optional<T>> held(boost::asio::awaitable<T> a) {
    co_return co_await std::move(a);
}

// Runs `work` on a strand of `ex` and waits for it: a cancellation of the caller reaches it
// through that strand, between its steps (on `ex` itself, one of several threads could meet it
// mid-step). The signal that carries it there is shared: co_spawn's own keeps a bare pointer into
// the caller's slot, which the group's end may have freed by the time the strand runs it.
template <typename T>
boost::asio::awaitable<T> on_strand_of(boost::asio::any_io_executor ex, boost::asio::awaitable<T> work) {
    namespace asio = boost::asio;
    auto strand = asio::make_strand(ex);
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (auto slot = state.slot(); slot.is_connected())
        slot.assign([signal, strand](asio::cancellation_type type) {
            asio::post(strand, [signal, type] { signal->emit(type); });
        });
    auto token = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
    if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
        co_return co_await asio::co_spawn(strand, std::move(work), token);
    } else {
        auto result = co_await asio::co_spawn(strand, held(std::move(work)), token);
        co_return std::move(*result);
    }
}

template <typename T>
boost::asio::awaitable<T> in_order(boost::asio::awaitable<T> group) {
    auto ex = co_await boost::asio::this_coro::executor;
    if (runs_in_order(ex)) co_return co_await std::move(group);
    co_return co_await on_strand_of(ex, std::move(group));
}
}  // namespace velk::awaitable_group

namespace velk::awaitable_operators {

template <typename T, typename U>
auto operator||(boost::asio::awaitable<T> a, boost::asio::awaitable<U> b) {
    return awaitable_group::in_order(
        boost::asio::experimental::awaitable_operators::operator||(std::move(a), std::move(b)));
}

template <typename T, typename U>
auto operator&&(boost::asio::awaitable<T> a, boost::asio::awaitable<U> b) {
    return awaitable_group::in_order(
        boost::asio::experimental::awaitable_operators::operator&&(std::move(a), std::move(b)));
}

}  // namespace velk::awaitable_operators
