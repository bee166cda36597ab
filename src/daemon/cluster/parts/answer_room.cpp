#include "daemon/cluster/parts/answer_room.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "daemon/core/awaitable_operators.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

namespace {
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
// How often a wait looks whether it was given up.
constexpr std::chrono::milliseconds kGivenUpPoll{250};
}  // namespace

void AnswerSizes::made(std::string_view kind, std::size_t bytes) {
    if (kind.empty()) return;
    std::lock_guard lock(mutex_);
    if (auto it = made_.find(kind); it != made_.end())
        it->second = bytes;
    else
        made_.emplace(std::string(kind), bytes);
}

std::optional<std::size_t> AnswerSizes::last(std::string_view kind) const {
    std::lock_guard lock(mutex_);
    const auto it = made_.find(kind);
    if (it == made_.end()) return std::nullopt;
    return it->second;
}

namespace {
// What a level may hold beside a hold it still counts as alone: what requests waiting for room
// hold of their own, a few bytes each.
constexpr std::size_t kAloneBeside = 64u << 10;
}  // namespace

bool grow_alone(MemoryHold& hold, std::size_t bytes, std::size_t at_work) {
    if (!hold || bytes <= hold.bytes()) {
        hold.resize(bytes);
        return static_cast<bool>(hold);
    }
    const std::size_t more = bytes - hold.bytes();
    if (hold.try_grow(more)) return true;
    for (const MemoryBudget* level = hold.budget().get(); level; level = level->parent().get())
        if (level->full_level(more) == level && level->used() > hold.bytes() + kAloneBeside + at_work) return false;
    hold.resize(bytes);
    return true;
}

asio::awaitable<MemoryHold> wait_for_room(RoomWait wait) {
    using namespace velk::awaitable_operators;
    using Clock = RoomWait::Clock;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    auto quiet_end = std::min(Clock::now() + wait.quiet, wait.end);
    const std::size_t wanted = wait.held.bytes() + wait.bytes;
    const auto budget = wait.held.budget();
    // The level that has no room, and all it had been given back when last looked at.
    const MemoryBudget* full = nullptr;
    std::size_t full_given = 0;
    for (;;) {
        if (grow_alone(wait.held, wanted, wait.at_work ? wait.at_work() : 0)) co_return std::move(wait.held);
        if (wait.give_way && wait.give_way(wait.bytes)) continue;
        const auto now = Clock::now();
        // The wait goes on while what stands in its way drains: the level it lacks room at gave
        // back more than a few small frames' worth since the last look, or is full no more. What
        // it gave back counts even where another request took the room again before this one
        // looked (requests waiting their turn while their peer reads). What comes and goes
        // elsewhere (another peer's messages) says nothing of when there will be room, and a
        // peer stuck on an answer larger than its share would keep every other peer's request
        // waiting for as long as the answer lives.
        const std::size_t more = wanted - wait.held.bytes();
        const MemoryBudget* now_full = budget->full_level(more);
        const std::size_t now_given = now_full ? now_full->given_back() : 0;
        if (full && (now_full != full || now_given >= full_given + std::min(more, kAloneBeside)))
            quiet_end = std::min(now + wait.quiet, wait.end);
        full = now_full;
        full_given = now_given;
        if (now >= quiet_end || (wait.given_up && wait.given_up())) co_return MemoryHold{};
        auto woken = std::make_shared<Wake>(executor, 1);
        budget->when_room(
            [weak = std::weak_ptr<Wake>(woken)] {
                if (auto w = weak.lock()) w->try_send(boost::system::error_code{});
            },
            wait.bytes);
        timer.expires_at(wait.given_up ? std::min(quiet_end, now + kGivenUpPoll) : quiet_end);
        co_await (woken->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
}

}  // namespace velk::cluster
