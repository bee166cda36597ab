/*
 * Keeps the size of the last answer per kind and estimates the next one from it. A caller that
 * finds no estimate goes through first_of, makes the answer while holding the permit, and reports
 * it with made, which ends the queue for that kind.
 */
#include "daemon/core/answer_sizes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/awaitable_operators.hpp"

namespace velk {

void AnswerSizes::made(std::string_view kind, std::size_t bytes) {
    if (kind.empty()) return;
    const Made now{bytes, grown_.load(std::memory_order_relaxed)};
    std::lock_guard lock(mutex_);
    if (auto it = made_.find(kind); it != made_.end())
        it->second = now;
    else
        made_.emplace(std::string(kind), now);
    // Known now: the others wait no more for a first one.
    if (auto it = first_.find(kind); it != first_.end()) first_.erase(it);
}

// The next first_of for this kind queues again, on a new semaphore.
void AnswerSizes::forget(std::string_view kind) {
    std::lock_guard lock(mutex_);
    if (auto it = made_.find(kind); it != made_.end()) made_.erase(it);
}

std::optional<std::size_t> AnswerSizes::expected(std::string_view kind) const {
    const auto grown = grown_.load(std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    const auto it = made_.find(kind);
    if (it == made_.end()) return std::nullopt;
    // 1000 bytes made when the counter stood at 200 give 1300 once it stands at 500.
    return it->second.bytes + (grown - it->second.grown_then);
}

boost::asio::awaitable<AsyncSemaphore::Permit> AnswerSizes::first_of(std::string kind) {
    std::shared_ptr<AsyncSemaphore> turns;
    {
        // The lock ends with this block, so the mutex is not held across a suspension.
        std::lock_guard lock(mutex_);
        if (made_.count(kind)) co_return AsyncSemaphore::Permit{};
        auto& slot = first_[kind];
        if (!slot) slot = std::make_shared<AsyncSemaphore>(1);
        // This copy keeps the semaphore alive for its waiters after made() erases the slot.
        turns = slot;
    }
    using namespace velk::awaitable_operators;
    boost::asio::steady_timer patience(co_await boost::asio::this_coro::executor, kFirstPatience);
    auto acquiring = turns->acquire();
    auto first =
        co_await (std::move(acquiring) || patience.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    // The timer won: the caller goes on without a turn, perhaps alongside the holder.
    if (first.index() == 1) co_return AsyncSemaphore::Permit{};
    auto permit = std::move(std::get<0>(first));
    // The one before made it meanwhile.
    if (expected(kind)) co_return AsyncSemaphore::Permit{};
    co_return permit;
}

}  // namespace velk
