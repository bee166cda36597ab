#include "daemon/core/room_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>

#include "daemon/core/oversize_room.hpp"

namespace velk {

namespace asio = boost::asio;

namespace {

using Clock = RoomWait::Clock;

// What a level gives back to count as draining: more than a few small messages' worth. What comes
// and goes elsewhere says nothing of when there will be room.
constexpr std::size_t kDrainStep = 64u << 10;
// How often a wait looks whether it was given up, and whether the oversize room's holder is due
// to be cut.
constexpr std::chrono::milliseconds kGivenUpPoll{250};
constexpr std::chrono::seconds kTurnPoll{1};

// `now + d`, no later than `end` (a `d` of years and more included).
Clock::time_point later(Clock::time_point now, Clock::duration d, Clock::time_point end) {
    return d >= end - now ? end : now + d;
}

// Wakes a wait: cancels its timer, on the timer's own executor.
std::function<void()> waker(const std::shared_ptr<asio::steady_timer>& timer) {
    return [weak = std::weak_ptr<asio::steady_timer>(timer)] {
        if (auto t = weak.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
    };
}

asio::awaitable<bool> cancelled() {
    co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
}

// `wanted` bytes held in the oversize room once its turn comes; the principal's bytes go back.
asio::awaitable<RoomOutcome> take_oversize(Lasting<MemoryHold> hold, std::size_t wanted, RoomWait wait) {
    const auto room = hold->budget()->oversize();
    if (!room || wanted > room->budget()->capacity()) co_return RoomOutcome::too_large;
    const void* holder = hold->budget().get();
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    // One that waits for the turn waits at least until its holder may be cut, and on while the
    // turn goes from holder to holder.
    const auto patience = wait.quiet >= Clock::duration::max() - room->hold_time() ? Clock::duration::max()
                                                                                   : wait.quiet + room->hold_time();
    auto give_up_at = later(Clock::now(), patience, wait.end);
    bool was_taken = room->taken();
    for (;;) {
        if (auto turn = room->try_turn(holder, wait.cut)) {
            if (room->budget()->try_take(wanted)) {
                *hold = MemoryHold(room->budget(), wanted, std::move(turn));
                co_return RoomOutcome::taken;
            }
        }
        const auto now = Clock::now();
        const bool taken = room->taken();
        if (was_taken && !taken) give_up_at = later(now, patience, wait.end);
        was_taken = taken;
        if (wait.given_up && wait.given_up()) co_return RoomOutcome::ran_out;
        // Woken when the turn is given back, when its holder is due to be cut, or to look again.
        auto wake_at = std::min(give_up_at, now + (wait.given_up ? Clock::duration(kGivenUpPoll) : kTurnPoll));
        if (const auto due = room->cut_due(); due > now) wake_at = std::min(wake_at, due);
        timer->expires_at(wake_at);
        room->when_free(holder, waker(timer));
        if (!room->taken()) continue;  // its holder was cut, or it went meanwhile
        if (now >= give_up_at) co_return RoomOutcome::ran_out;
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (co_await cancelled()) co_return RoomOutcome::ran_out;
    }
}

}  // namespace

asio::awaitable<RoomOutcome> take_room(Lasting<MemoryHold> hold, std::size_t bytes, RoomWait wait) {
    if (bytes == 0) co_return RoomOutcome::taken;
    const auto budget = hold->budget();
    if (!budget) co_return RoomOutcome::too_large;
    // One in the oversize room grows there, or not at all: it is the one item of its size.
    if (hold->oversize()) co_return hold->try_grow(bytes) ? RoomOutcome::taken : RoomOutcome::too_large;
    // More than the budget may hold at all, or (when the wait says so) most of it with the rest held
    // by what its holder holds besides: held in the oversize room.
    const std::size_t wanted = hold->bytes() + bytes;
    const auto oversize = [&](const MemoryBudget* full) {
        return wanted > budget->capacity() ||
               (wait.most_is_oversize && full == budget.get() && wanted > budget->capacity() / 2) ||
               (wait.part_is_oversize && full && full != budget.get() && hold->bytes() > 0);
    };
    if (oversize(budget->full_level(bytes))) co_return co_await take_oversize(hold, wanted, std::move(wait));
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    auto quiet_end = later(Clock::now(), wait.quiet, wait.end);
    // The level that has no room, and all it had been given back when last looked at.
    const MemoryBudget* full = nullptr;
    std::size_t full_given = 0;
    for (;;) {
        if (hold->try_grow(bytes)) co_return RoomOutcome::taken;
        if (wait.give_way && wait.give_way(bytes)) continue;
        const MemoryBudget* now_full = budget->full_level(bytes);
        if (!now_full) continue;  // room came meanwhile
        if (oversize(now_full)) co_return co_await take_oversize(hold, wanted, std::move(wait));
        const auto now = Clock::now();
        const std::size_t now_given = now_full->given_back();
        // The wait goes on while what stands in its way drains: what it gave back counts even
        // where another taking filled the room again before this one looked (requests that wait
        // their turn while their holder reads its answers one by one).
        if (full && (now_full != full || now_given >= full_given + std::min(bytes, kDrainStep)))
            quiet_end = later(now, wait.quiet, wait.end);
        full = now_full;
        full_given = now_given;
        if (now >= quiet_end || (wait.given_up && wait.given_up())) co_return RoomOutcome::ran_out;
        timer->expires_at(wait.given_up ? std::min(quiet_end, now + Clock::duration(kGivenUpPoll)) : quiet_end);
        budget->when_room(waker(timer), bytes);
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (co_await cancelled()) co_return RoomOutcome::ran_out;
    }
}

bool hold_now(MemoryHold& hold, std::size_t bytes, std::function<void()> cut) {
    if (!hold) return false;
    if (bytes <= hold.bytes()) {
        hold.resize(bytes);
        return true;
    }
    if (hold.try_grow(bytes - hold.bytes())) return true;
    if (hold.oversize() || bytes <= hold.budget()->capacity()) return false;
    const auto room = hold.budget()->oversize();
    if (!room || bytes > room->budget()->capacity()) return false;
    auto turn = room->try_turn(hold.budget().get(), std::move(cut));
    if (!turn || !room->budget()->try_take(bytes)) return false;
    hold = MemoryHold(room->budget(), bytes, std::move(turn));
    return true;
}

}  // namespace velk
