#include "daemon/cluster/parts/wedge_detector.hpp"

#include <algorithm>
#include <set>

#include "daemon/cluster/parts/node_link.hpp"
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
    const auto beating_allowance =
        std::max<std::chrono::seconds>(kSilence, 2 * metrics_period_to_beating(peers.size()));
    std::lock_guard lock(mutex_);
    std::erase_if(candidates_, [&](const auto& c) {
        return std::none_of(peers.begin(), peers.end(), [&](const Peer& p) { return p.id == c.first; });
    });
    for (const auto& peer : peers) {
        auto last = heard_.find(peer.id);
        if (last == heard_.end() || !peer.waited_since) {
            candidates_.erase(peer.id);
            continue;
        }
        const auto from = std::max(last->second.at, *peer.waited_since);
        const auto silence = std::chrono::duration_cast<std::chrono::seconds>(saturating_minus(now, from));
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

void WedgeDetector::links_watched_from(Clock::time_point now, std::chrono::milliseconds stall) {
    std::lock_guard lock(mutex_);
    last_tick_ = now;
    last_stall_ = stall;
    running_since_ = now;
}

WedgeDetector::Clock::time_point WedgeDetector::running_since(Clock::time_point now, std::chrono::milliseconds stall) {
    if (now - last_tick_ >= 2 * kHeartbeat || stall - last_stall_ >= std::chrono::milliseconds(kHeartbeat) / 2)
        running_since_ = now;
    last_tick_ = now;
    last_stall_ = stall;
    return running_since_;
}

std::vector<WedgeDetector::DeadLink> WedgeDetector::judge_links(const std::vector<std::shared_ptr<NodeLink>>& links,
                                                                std::size_t peers, const Uuid& self,
                                                                Clock::time_point now, std::int64_t second,
                                                                std::chrono::milliseconds stall) {
    Clock::time_point since_running;
    {
        std::lock_guard lock(mutex_);
        since_running = running_since(now, stall);
    }
    // Every link's heartbeat in one pass: a timer of each link's own woke this node once per
    // peer and second, the most of what a large cluster cost it at idle. A beat goes in the
    // link's seconds, and at the latest once the period the last one told has passed (a pass a
    // little early counts); it tells the far end the next period, every second to one that tells
    // none.
    const auto period = beat_period(peers);
    for (const auto& link : links) {
        if (link->spare) continue;
        const auto next = link->socket->far_beat_period() ? period : kHeartbeat;
        const auto since = now - link->beat_at + std::chrono::milliseconds(250);
        const bool due =
            since >= link->beat_told || (since >= kHeartbeat && beat_falls_in(self, link->node_id, second, next));
        if (!due) continue;
        link->beat_told = next;
        link->beat_at = now;
        link->queue->beat(link->beat_told);
    }
    std::set<Uuid> beating;
    for (const auto& link : links)
        if (link->socket->beats()) beating.insert(link->node_id);
    for (const auto& link : links)
        if (beating.contains(link->node_id)) link->socket->take_as_beating();
    std::vector<DeadLink> dead;
    for (const auto& link : links) {
        const auto silent = link->socket->silent_for();
        if (!silent || link->retired || std::min(*silent, now - since_running) < link->dead_after()) continue;
        link->dead = true;
        // The peer itself is silent, not only this connection of it (another one it beats on
        // was heard from just now): what waits on it did not get its answer in time.
        link->silent = std::none_of(links.begin(), links.end(), [&](const auto& other) {
            if (other == link || other->node_id != link->node_id || other->dead) return false;
            const auto heard = other->socket->silent_for();
            return heard && *heard < other->quiet_after();
        });
        dead.push_back({link, std::chrono::duration_cast<std::chrono::milliseconds>(*silent)});
    }
    return dead;
}

}  // namespace velk::cluster
