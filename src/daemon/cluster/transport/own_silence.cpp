#include "daemon/cluster/transport/own_silence.hpp"

#include "daemon/cluster/transport/peer_beat.hpp"

namespace velk::cluster {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The writer's first beat tells a second.
OwnSilence::OwnSilence() : allowed_ms_(duration_cast<milliseconds>(link_dead_after(std::chrono::seconds(1))).count()) {}

void OwnSilence::told(std::chrono::seconds period) {
    allowed_ms_.store(duration_cast<milliseconds>(link_dead_after(period)).count());
}

bool OwnSilence::past_limit(Clock::rep idle_since, Clock::time_point now) const {
    if (idle_since == kNoWriter || idle_since == kWriting) return false;
    const auto idle = now - Clock::time_point(Clock::duration(idle_since));
    return idle > milliseconds(allowed_ms_.load());
}

// The verdict is taken before the write is marked: a reader that sees the write under way sees
// the verdict too.
void OwnSilence::write_begins(Clock::time_point now) {
    if (past_limit(idle_since_.load(), now)) given_up_.store(true);
    idle_since_.store(kWriting);
}

void OwnSilence::write_ended(Clock::time_point now) {
    auto since = now.time_since_epoch().count();
    if (since == kNoWriter || since == kWriting) since = 1;
    idle_since_.store(since);
}

bool OwnSilence::given_up(Clock::time_point now) {
    const auto idle_since = idle_since_.load();
    if (given_up_.load()) return true;
    if (!past_limit(idle_since, now)) return false;
    given_up_.store(true);
    return true;
}

}  // namespace velk::cluster
