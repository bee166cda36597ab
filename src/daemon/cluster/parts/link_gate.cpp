/*
 * Counts the requests at work on a link and lets its reader wait while the count is at the limit.
 * begin_request takes a place, and the Request it returns gives the place back when reset or
 * destroyed. That release and close both change the atomics first and signal wake_ afterwards, so
 * a reader woken in opened sees the new state.
 */
#include "daemon/cluster/parts/link_gate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "daemon/core/awaitable_operators.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

std::shared_ptr<LinkGate> LinkGate::make(asio::any_io_executor executor, std::shared_ptr<MemoryBudget> budget,
                                         std::size_t requests) {
    return std::shared_ptr<LinkGate>(new LinkGate(std::move(executor), std::move(budget), requests));
}

LinkGate::LinkGate(asio::any_io_executor executor, std::shared_ptr<MemoryBudget> budget, std::size_t requests)
    : budget_(std::move(budget)), limit_(requests), wake_(std::make_shared<Wake>(std::move(executor), 1)) {}

LinkGate::Request& LinkGate::Request::operator=(Request&& other) noexcept {
    if (this != &other) {
        reset();
        gate_ = std::move(other.gate_);
    }
    return *this;
}

void LinkGate::Request::reset() {
    // Moving the pointer out leaves gate_ null, so a second reset, or the destructor after one,
    // gives nothing back twice.
    if (auto gate = std::move(gate_)) {
        gate->requests_.fetch_sub(1);
        gate->wake();
    }
}

std::optional<LinkGate::Request> LinkGate::begin_request() {
    // A failed exchange reloads held, so the limit is checked afresh each round: with a limit of 2
    // and one at work, two racing callers cannot both get in.
    auto held = requests_.load();
    do {
        if (held >= limit_) return std::nullopt;
    } while (!requests_.compare_exchange_weak(held, held + 1));
    return Request(shared_from_this());
}

void LinkGate::close() {
    closed_.store(true);
    wake();
}

asio::awaitable<void> LinkGate::opened(Clock::duration most) {
    using namespace velk::awaitable_operators;
    // Fixed once, so wakes do not extend the wait: with 5 s allowed and a wake at 3 s, 2 s remain.
    const auto until = Clock::now() + most;
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    for (;;) {
        // A wake left over from an earlier wait says nothing now.
        wake_->try_receive([](boost::system::error_code) {});
        // Checked after the old wake is drained: a change before that shows here, and a later one
        // leaves a new wake in the slot. The caller is not told which of the three ended the wait.
        if (closed() || open() || Clock::now() >= until) co_return;
        auto first = co_await (wake_->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (first.index() == 1) co_return;
    }
}

}  // namespace velk::cluster
