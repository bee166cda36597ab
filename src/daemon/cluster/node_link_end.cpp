// How a peer's links give way to one another and end: spares, crossed dials, displaced members,
// cuts, and what the departure of a peer's registered link means here.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include "daemon/cluster/dial_wake.hpp"
#include "daemon/cluster/dialler.hpp"
#include "daemon/cluster/node_internal.hpp"
#include "daemon/cluster/reconnect_backoff.hpp"
#include "daemon/cluster/relayed_output.hpp"
#include "daemon/core/log.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

void ClusterNode::retire_displaced(const std::shared_ptr<Link>& old, const Uuid& by) {
    old->retired = true;
    std::shared_ptr<Link> earlier;
    {
        std::lock_guard lock(mutex_);
        earlier = std::exchange(departed_[old->node_id], old);  // released outside the lock
    }
    log::info(kTransportTarget, "peer link replaced by another node at its address",
              {{"peer", old->node_id.to_string()}, {"addr", old->addr}, {"by", by.to_string()}});
    old->close();
    peer_disconnected(old);
}

void ClusterNode::drop_spare(const std::shared_ptr<Link>& link) {
    auto [first, last] = standby_.equal_range(link->node_id);
    for (auto it = first; it != last; ++it)
        if (it->second == link) {
            link->spare = false;
            standby_.erase(it);
            return;
        }
}

std::shared_ptr<ClusterNode::Link> ClusterNode::take_spare(const Uuid& peer) {
    auto [first, last] = standby_.equal_range(peer);
    // The one the peer talks on, if it talks on any; none that this node closed.
    std::multimap<Uuid, std::shared_ptr<Link>>::iterator chosen = last, open = last;
    for (auto it = first; it != last; ++it) {
        if (!it->second->queue->is_open()) continue;
        open = it;
        if (chosen == last && it->second->answering()) chosen = it;
    }
    if (chosen == last) chosen = open;
    if (chosen == last) return nullptr;
    auto link = std::move(chosen->second);
    standby_.erase(chosen);
    link->spare = false;
    return link;
}

std::vector<std::shared_ptr<ClusterNode::Link>> ClusterNode::retire_spares(const Uuid& peer) {
    std::vector<std::shared_ptr<Link>> out;
    auto [first, last] = standby_.equal_range(peer);
    for (auto it = first; it != last; ++it) {
        it->second->retired = true;
        out.push_back(std::move(it->second));
    }
    standby_.erase(first, last);
    return out;
}

// Each end keeps the first connection it registered, and two members that dialled each other at
// once (or one that dialled another at two addresses) may keep different ones, each writing on
// one and reading the other. The lower node id's choice holds: the other follows the connection
// it talks on, and ends its old one once what it holds is sent. But a link the peer went quiet on
// before it dialled anew gives way at once, as to a link closed as dead: the peer closed it
// unheard (across a cut, or while this node was stopped), and what went out over it, answers to
// what the peer asks on the new one included, would be lost.
void ClusterNode::follow(const std::shared_ptr<Link>& link) {
    std::shared_ptr<Link> old;
    bool quiet = false;
    {
        std::lock_guard lock(mutex_);
        auto it = links_.find(link->node_id);
        if (stopped_ || link->retired || link->dead || !link->spare || it == links_.end()) return;
        // A tunnel link is kept over a direct one by both ends alike.
        if (is_tunnel_address(it->second->addr) && !is_tunnel_address(link->addr)) return;
        // Unheard since well before this connection came up: not one of two crossed dials, which
        // come up together, but a link the peer gave up on.
        const auto silent = it->second->socket->silent_for();
        quiet = silent && std::chrono::steady_clock::now() - *silent + it->second->quiet_after() <= link->made;
        if (!quiet && settings_.node_id < link->node_id) return;
        drop_spare(link);
        old = std::exchange(it->second, link);
    }
    if (quiet) {
        log::info(kTransportTarget, "peer link carried on by its other connection",
                  {{"peer", link->node_id.to_string()}, {"addr", link->addr}});
        old->dead = true;
        old->abort();
    } else {
        log::info(kTransportTarget, "peer link follows the connection its peer talks on",
                  {{"peer", link->node_id.to_string()}, {"addr", link->addr}});
        // The far end reads the old connection to its end: what went out over it arrives, and
        // what waits on an answer over it waits on.
        old->queue->finish();
    }
    begin_link(link);
}

void ClusterNode::link_closed(const std::shared_ptr<Link>& link) {
    if (link->left.exchange(true)) return;
    const Uuid& peer = link->node_id;
    // Snapshots passed over for the one this connection carried may be of the peer's later run:
    // their connections end, and the next link brings the peer's state afresh.
    close_links(peer, snapshot_order_.ended(peer, link->link_id, link_counter_.load()));
    const std::string direction = link->inbound ? "inbound" : "outbound";
    std::shared_ptr<Link> earlier;
    std::shared_ptr<Link> successor;
    Bounced bounced;
    bool canonical = true;
    {
        std::lock_guard lock(mutex_);
        auto it = links_.find(peer);
        if (it == links_.end() || it->second != link) {
            canonical = false;
            drop_spare(link);
            // A link that gave way to another: what waits on an answer over it waits as over any
            // link that ended (a peer that restarted never answers), and what it still holds goes.
            waiting_->link_ended(peer, LinkEnd{link->link_id, link->dead, link->silent}, false, bounced);
        } else if (!stopped_ && (successor = take_spare(peer))) {
            // The peer's other live connection takes over: the peer may hold that one as its link
            // (it restarted and dialled us while this one still stood), and would not dial again
            // while it stands.
            it->second = successor;
            waiting_->link_ended(peer, LinkEnd{link->link_id, link->dead, link->silent}, false, bounced);
        } else {
            links_.erase(it);
            relay_->end_streams_served_to(peer);
            earlier = std::exchange(departed_[peer], link);  // released outside the lock
        }
    }
    link->close();
    if (!canonical) {
        log::info(kTransportTarget, "non-canonical " + direction + " peer disconnected - skipping PeerDisconnected event",
                  {{"peer", peer.to_string()}});
        if (!bounced.empty()) asio::co_spawn(executor_, fail_waiters_after_grace(std::move(bounced)), asio::detached);
        return;
    }
    log::info(kTransportTarget, link->inbound ? "incoming peer disconnected" : "peer disconnected",
              {{"peer", peer.to_string()}, {"addr", link->addr}});
    if (!successor) {
        peer_disconnected(link);
        return;
    }
    log::info(kTransportTarget, "peer link carried on by its other connection",
              {{"peer", peer.to_string()}, {"addr", successor->addr}});
    begin_link(successor);
    if (!bounced.empty()) asio::co_spawn(executor_, fail_waiters_after_grace(std::move(bounced)), asio::detached);
}

void ClusterNode::close_links(const Uuid& peer, const std::vector<std::uint64_t>& link_ids) {
    if (link_ids.empty()) return;
    std::vector<std::shared_ptr<Link>> closing;
    {
        std::lock_guard lock(mutex_);
        auto named = [&](const std::shared_ptr<Link>& l) {
            return std::find(link_ids.begin(), link_ids.end(), l->link_id) != link_ids.end();
        };
        if (auto it = links_.find(peer); it != links_.end() && named(it->second)) closing.push_back(it->second);
        auto [first, last] = standby_.equal_range(peer);
        for (auto it = first; it != last; ++it)
            if (named(it->second)) closing.push_back(it->second);
    }
    for (const auto& l : closing) {
        log::info(kTransportTarget, "closing a peer connection whose snapshot could not be ordered",
                  {{"peer", peer.to_string()}, {"addr", l->addr}});
        end_link(l);
    }
}

// The connection may take seconds to end (its write under way finishes, and it is read until the
// far end closes too): meanwhile the peer is linked by its next connection, or departed, and what
// the old one still brings is not its word but for the requests on it.
void ClusterNode::end_link(const std::shared_ptr<Link>& link) {
    link->retired = true;
    link_closed(link);
}

void ClusterNode::peer_disconnected(const std::shared_ptr<Link>& link) {
    const Uuid& peer = link->node_id;
    Bounced failed;
    std::vector<std::shared_ptr<DialWake>> loops;
    bool back = false;
    std::size_t aborted = 0;
    {
        std::lock_guard lock(mutex_);
        // Back already on a new link: what was set up over it stays, but for what waits on an
        // answer over the one that ended.
        back = links_.contains(peer);
        waiting_->link_ended(peer, LinkEnd{link->link_id, link->dead, link->silent}, !back, failed);
        aborted = relay_->peer_departed(peer, back);
    }
    // The loops that dialled it learn now, not at their next look, that it is to be dialled again.
    if (!back)
        for (const auto& [addr, wake] : dials_->loops())
            if (dials(addr, peer)) loops.push_back(wake);
    if (aborted)
        log::info(kNodeTarget, "peer disconnected - aborted streaming tasks", {{"peer", peer.to_string()}, {"aborted", aborted}});
    if (!back) {
        {
            std::lock_guard activity(activity_mutex_);
            inbound_activity_.erase(peer);
        }
        forward_streaks_.clear(peer);
        awaitable_streaks_.clear(peer);
    }
    for (const auto& wake : loops) wake->wake();
    // Waiting forwards keep waiting through a brief bounce of the link; the answer may still come.
    if (!failed.empty() && !stopped_)
        asio::co_spawn(executor_, fail_waiters_after_grace(std::move(failed)), asio::detached);
    host_->membership_changed();
}

void ClusterNode::disconnect_for_overload(const Uuid& peer) {
    std::shared_ptr<Link> link;
    std::shared_ptr<Link> earlier;
    std::vector<std::shared_ptr<Link>> spares;
    {
        std::lock_guard lock(mutex_);
        auto it = links_.find(peer);
        if (it == links_.end()) return;
        link = std::move(it->second);
        links_.erase(it);
        relay_->end_streams_served_to(peer);
        link->retired = true;
        earlier = std::exchange(departed_[peer], link);  // released outside the lock
        spares = retire_spares(peer);
    }
    log::info(kTransportTarget, "peer disconnected for overload - reconnect will resnapshot", {{"peer", peer.to_string()}});
    // Its connections end too: a peer that kept one would go on taking it for its link, refuse
    // the one we dial next and never send its snapshot, and one that is stuck would hold it for ever.
    link->close();
    for (const auto& spare : spares) spare->close();
    peer_disconnected(link);
}

}  // namespace velk::cluster
