// How a node tells that a peer is gone while its connection stays open. The link judge: this node
// sends a heartbeat on every link every second or few (peer_beat.hpp), and so does a far end of
// ours, so a link to a far end that beats whose read hears nothing at all for a few of its
// heartbeats runs over a path that is cut, or to a process that stopped; it is closed, the peer is
// dialled again, and the links that come up resnapshot. A peer that sends no heartbeats is judged by the detector below alone. The
// inbound-silence wedge detector: every connected peer sends a message at least every 10 s (its
// metrics), so 20 s without one on a link that still beats means the peer's node is stuck; a peer
// that beats is sent them less often in a larger cluster, and is allowed twice that.
#include <algorithm>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include "daemon/cluster/link_table.hpp"
#include "daemon/cluster/node_internal.hpp"
#include "daemon/core/log.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

namespace {

constexpr auto kTick = std::chrono::seconds(5);
constexpr auto kSilence = std::chrono::seconds(20);
constexpr auto kJudgeAfter = std::chrono::seconds(5);

struct WedgeCandidate {
    std::chrono::steady_clock::time_point noticed_at;
    std::chrono::milliseconds stall_at_notice{0};
};

// a - b, or zero when b is later (a clock set back, a stall reading that went down).
template <class T>
auto saturating_minus(T a, T b) {
    using D = decltype(a - b);
    return a > b ? a - b : D::zero();
}

}  // namespace

asio::awaitable<void> ClusterNode::watch_link_silence() {
    auto self = shared_from_this();
    asio::steady_timer timer(executor_);
    auto last_tick = std::chrono::steady_clock::now();
    auto last_stall = host_stall();
    auto running_since = last_tick;
    while (!stopped_) {
        // At the turn of the wall clock's second (see beat_falls_in); a turn too near is skipped.
        auto wait = kHeartbeat - std::chrono::system_clock::now().time_since_epoch() % kHeartbeat;
        if (wait < std::chrono::milliseconds(250)) wait += kHeartbeat;
        timer.expires_after(wait);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        const auto now = std::chrono::steady_clock::now();
        const auto second =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch() +
                                                             std::chrono::milliseconds(500))
                .count();
        const auto stall = host_stall();
        // A late tick, or this host stalled meanwhile: this process was suspended or starved, and
        // silence counts only from now on, its peers' pings and messages being still unread.
        if (now - last_tick >= 2 * kHeartbeat || stall - last_stall >= std::chrono::milliseconds(kHeartbeat) / 2)
            running_since = now;
        last_tick = now;
        last_stall = stall;
        const auto connections = table_->connections();
        const auto& links = connections.links;
        const auto peers = connections.peers;
        // Every link's heartbeat in one pass: a timer of each link's own woke this node once per
        // peer and second, the most of what a large cluster cost it at idle. A spare has no writer.
        // A beat goes in the link's seconds, and at the latest once the period the last one told
        // has passed (a pass a little early counts); it tells the far end the next period, every
        // second to one that tells none.
        const auto period = beat_period(peers);
        for (const auto& link : links) {
            if (link->spare) continue;
            const auto next = link->socket->far_beat_period() ? period : kHeartbeat;
            const auto since = now - link->beat_at + std::chrono::milliseconds(250);
            const bool due = since >= link->beat_told ||
                             (since >= kHeartbeat && beat_falls_in(settings_.node_id, link->node_id, second, next));
            if (!due) continue;
            link->beat_told = next;
            link->beat_at = now;
            link->queue->beat(link->beat_told);
        }
        // A peer that beats on one of its connections is judged by silence on each of them.
        std::set<Uuid> beating;
        for (const auto& link : links)
            if (link->socket->beats()) beating.insert(link->node_id);
        for (const auto& link : links)
            if (beating.contains(link->node_id)) link->socket->take_as_beating();
        for (const auto& link : links) {
            const auto silent = link->socket->silent_for();
            if (!silent || link->retired || std::min(*silent, now - running_since) < link->dead_after()) continue;
            const auto silent_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*silent).count();
            // A spare that neither end writes on carries nothing, and is no news.
            if (link->spare)
                log::debug(kTransportTarget, "spare peer connection silent - closing it",
                           {{"peer", link->node_id.to_string()}, {"addr", link->addr}, {"silent_ms", silent_ms}});
            else
                log::warn(kTransportTarget, "peer link silent past its liveness limit - closing it as dead",
                          {{"peer", link->node_id.to_string()}, {"addr", link->addr}, {"silent_ms", silent_ms}});
            link->dead = true;
            // The peer itself is silent, not only this connection of it (another one it beats on
            // was heard from just now): what waits on it did not get its answer in time.
            link->silent = std::none_of(links.begin(), links.end(), [&](const auto& other) {
                if (other == link || other->node_id != link->node_id || other->dead) return false;
                const auto heard = other->socket->silent_for();
                return heard && *heard < other->quiet_after();
            });
            link->abort();
        }
    }
}

void ClusterNode::note_inbound(const Uuid& peer) {
    const Heard now{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
    std::lock_guard lock(activity_mutex_);
    inbound_activity_[peer] = now;
}

std::optional<SystemTime> ClusterNode::last_inbound(const Uuid& peer) const {
    std::lock_guard lock(activity_mutex_);
    auto it = inbound_activity_.find(peer);
    if (it == inbound_activity_.end()) return std::nullopt;
    return std::chrono::time_point_cast<SystemTime::duration>(it->second.wall);
}

asio::awaitable<void> ClusterNode::watch_inbound_silence() {
    auto self = shared_from_this();
    std::map<Uuid, WedgeCandidate> candidates;
    asio::steady_timer timer(executor_);
    auto next = std::chrono::steady_clock::now();
    while (!stopped_) {
        const auto now = std::chrono::steady_clock::now();
        const auto stall_now = host_stall();
        std::vector<Uuid> peers = connected_peers();
        const auto beating_allowance = std::max<std::chrono::seconds>(kSilence, 2 * metrics_period_to_beating(peers.size()));
        std::erase_if(candidates, [&](const auto& c) { return std::find(peers.begin(), peers.end(), c.first) == peers.end(); });
        for (const auto& peer : peers) {
            std::optional<std::chrono::steady_clock::time_point> last;
            {
                std::lock_guard lock(activity_mutex_);
                if (auto it = inbound_activity_.find(peer); it != inbound_activity_.end()) last = it->second.at;
            }
            if (!last) {
                candidates.erase(peer);
                continue;
            }
            const auto silence = std::chrono::duration_cast<std::chrono::seconds>(saturating_minus(now, *last));
            const bool beating = table_->beats(peer);
            const auto allowance = beating ? beating_allowance : kSilence;
            if (silence < allowance) {
                candidates.erase(peer);
                continue;
            }
            auto [it, fresh] = candidates.try_emplace(peer, WedgeCandidate{now, stall_now});
            const auto watched = saturating_minus(now, it->second.noticed_at);
            if (fresh || watched < kJudgeAfter) continue;
            const auto stall_growth = saturating_minus(stall_now, it->second.stall_at_notice);
            if (std::chrono::duration<double>(stall_growth).count() >= std::chrono::duration<double>(watched).count() / 2) {
                log::info(kTransportTarget, "peer inbound-silent but host load-stalled - holding wedged-peer reap",
                          {{"peer", peer.to_string()}, {"silent_secs", silence.count()},
                           {"host_stall_secs", std::chrono::duration_cast<std::chrono::seconds>(stall_growth).count()}});
                it->second = WedgeCandidate{now, stall_now};
                continue;
            }
            log::warn(kTransportTarget, "peer inbound-silent past wedge threshold - disconnecting to force reconnect + resnapshot",
                      {{"peer", peer.to_string()}, {"silent_secs", silence.count()}, {"beats", beating},
                       {"allowed_secs", allowance.count()}, {"peers", peers.size()}});
            candidates.erase(it);
            disconnect_for_overload(peer);
        }
        // A fixed rate: ticks missed while this host was stalled fire back to back.
        next += kTick;
        timer.expires_at(next);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace velk::cluster
