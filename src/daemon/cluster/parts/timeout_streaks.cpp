#include "daemon/cluster/parts/timeout_streaks.hpp"

namespace velk::cluster {

TimeoutStreaks::Outcome TimeoutStreaks::record(const Uuid& peer, Clock::time_point now,
                                               std::chrono::milliseconds stall) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    std::lock_guard lock(mutex_);
    auto it = streaks_.try_emplace(peer, Streak{now, stall, 0}).first;
    auto& streak = it->second;
    if (++streak.consecutive < threshold_) return {Outcome::Kind::below_threshold, streak.consecutive};
    // A reading below the one at the start (it never should be) counts as no stall.
    const auto growth = stall > streak.stall_at_start ? stall - streak.stall_at_start : std::chrono::milliseconds(0);
    if (duration_cast<seconds>(growth) < kLoadStallHold) {
        streaks_.erase(it);
        return {Outcome::Kind::disconnect};
    }
    const auto wall = now > streak.started_at ? duration_cast<seconds>(now - streak.started_at) : seconds(0);
    streak = Streak{now, stall, 0};
    return {Outcome::Kind::held, 0, static_cast<std::uint64_t>(wall.count()),
            static_cast<std::uint64_t>(duration_cast<seconds>(growth).count())};
}

void TimeoutStreaks::clear(const Uuid& peer) {
    std::lock_guard lock(mutex_);
    streaks_.erase(peer);
}

}  // namespace velk::cluster
