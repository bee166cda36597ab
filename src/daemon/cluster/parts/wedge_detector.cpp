#include "daemon/cluster/parts/wedge_detector.hpp"

#include <algorithm>

#include "daemon/cluster/transport/peer_beat.hpp"

namespace velk::cluster {

namespace {

// a - b, or zero when b is later (a clock set back, a stall reading that went down).
template <class T>
auto saturating_minus(T a, T b) {
    using D = decltype(a - b);
    return a > b ? a - b : D::zero();
}

}  // namespace

void WedgeDetector::heard(const Uuid& peer, Clock::time_point at, std::chrono::system_clock::time_point wall) {
    std::lock_guard lock(mutex_);
    heard_[peer] = Heard{at, wall};
}

std::optional<SystemTime> WedgeDetector::last_heard(const Uuid& peer) const {
    std::lock_guard lock(mutex_);
    auto it = heard_.find(peer);
    if (it == heard_.end()) return std::nullopt;
    return std::chrono::time_point_cast<SystemTime::duration>(it->second.wall);
}

void WedgeDetector::forget(const Uuid& peer) {
    std::lock_guard lock(mutex_);
    heard_.erase(peer);
}

std::vector<WedgeDetector::Verdict> WedgeDetector::pass(const std::vector<Peer>& peers, Clock::time_point now,
                                                        std::chrono::milliseconds stall) {
    std::vector<Verdict> out;
    const auto beating_allowance = std::max<std::chrono::seconds>(kSilence, 2 * metrics_period_to_beating(peers.size()));
    std::lock_guard lock(mutex_);
    std::erase_if(candidates_, [&](const auto& c) {
        return std::none_of(peers.begin(), peers.end(), [&](const Peer& p) { return p.id == c.first; });
    });
    for (const auto& peer : peers) {
        auto last = heard_.find(peer.id);
        if (last == heard_.end()) {
            candidates_.erase(peer.id);
            continue;
        }
        const auto silence = std::chrono::duration_cast<std::chrono::seconds>(saturating_minus(now, last->second.at));
        const auto allowance = peer.beats ? beating_allowance : kSilence;
        if (silence < allowance) {
            candidates_.erase(peer.id);
            continue;
        }
        auto [it, fresh] = candidates_.try_emplace(peer.id, Candidate{now, stall});
        const auto watched = saturating_minus(now, it->second.noticed_at);
        if (fresh || watched < kJudgeAfter) continue;
        const auto stall_growth = saturating_minus(stall, it->second.stall_at_notice);
        if (std::chrono::duration<double>(stall_growth).count() >= std::chrono::duration<double>(watched).count() / 2) {
            out.push_back({peer.id, true, silence, std::chrono::duration_cast<std::chrono::seconds>(stall_growth)});
            it->second = Candidate{now, stall};
            continue;
        }
        out.push_back({peer.id, false, silence, {}, peer.beats, allowance});
        candidates_.erase(it);
    }
    return out;
}

}  // namespace velk::cluster
