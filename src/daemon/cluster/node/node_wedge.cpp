// How a node tells that a peer is gone while its connection stays open. The link judge: this node
// sends a heartbeat on every link every second or few (peer_beat.hpp), and so does a far end of
// ours, so a link to a far end that beats whose read hears nothing at all for a few of its
// heartbeats runs over a path that is cut, or to a process that stopped; it is closed, the peer is
// dialled again, and the links that come up resnapshot. A peer that sends no heartbeats is judged
// by the wedge detector alone (wedge_detector.hpp), which runs here too.
#include <algorithm>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include "daemon/cluster/node/link_lifecycle.hpp"
#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/parts/wedge_detector.hpp"
#include "daemon/core/log.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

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

asio::awaitable<void> ClusterNode::watch_inbound_silence() {
    auto self = shared_from_this();
    asio::steady_timer timer(executor_);
    auto next = std::chrono::steady_clock::now();
    while (!stopped_) {
        const auto now = std::chrono::steady_clock::now();
        const auto stall_now = host_stall();
        std::vector<WedgeDetector::Peer> peers;
        for (const auto& peer : connected_peers()) peers.push_back({peer, table_->beats(peer)});
        for (const auto& verdict : wedge_->pass(peers, now, stall_now)) {
            if (verdict.held) {
                log::info(kTransportTarget, "peer inbound-silent but host load-stalled - holding wedged-peer reap",
                          {{"peer", verdict.peer.to_string()}, {"silent_secs", verdict.silence.count()},
                           {"host_stall_secs", verdict.host_stall.count()}});
                continue;
            }
            log::warn(kTransportTarget, "peer inbound-silent past wedge threshold - disconnecting to force reconnect + resnapshot",
                      {{"peer", verdict.peer.to_string()}, {"silent_secs", verdict.silence.count()}, {"beats", verdict.beats},
                       {"allowed_secs", verdict.allowed.count()}, {"peers", peers.size()}});
            lifecycle_->cut(verdict.peer);
        }
        // A fixed rate: ticks missed while this host was stalled fire back to back.
        next += WedgeDetector::kTick;
        timer.expires_at(next);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace velk::cluster
