// How a peer's links give way to one another and end: spares, crossed dials, displaced members,
// cuts, and what the departure of a peer's registered link means here.
#include <algorithm>

#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/parts/dial_wake.hpp"
#include "daemon/cluster/parts/dialler.hpp"
#include "daemon/cluster/parts/link_sender.hpp"
#include "daemon/cluster/parts/reconnect_backoff.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"
#include "daemon/cluster/parts/wedge_detector.hpp"
#include "daemon/core/log.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

void ClusterNode::retire_displaced(const std::shared_ptr<Link>& old, const Uuid& by) {
    old->retired = true;
    const auto earlier = table_->keep_departed(old);  // released outside the table's lock
    log::info(kTransportTarget, "peer link replaced by another node at its address",
              {{"peer", old->node_id.to_string()}, {"addr", old->addr}, {"by", by.to_string()}});
    old->close();
    peer_disconnected(old);
}

// Each end keeps the first connection it registered, and two members that dialled each other at
// once (or one that dialled another at two addresses) may keep different ones, each writing on
// one and reading the other. The lower node id's choice holds: the other follows the connection
// it talks on, and ends its old one once what it holds is sent. But a link the peer went quiet on
// before it dialled anew gives way at once, as to a link closed as dead: the peer closed it
// unheard (across a cut, or while this node was stopped), and what went out over it, answers to
// what the peer asks on the new one included, would be lost.
void ClusterNode::follow(const std::shared_ptr<Link>& link) {
    const auto followed = table_->follow(link);
    if (!followed) return;
    const auto& old = followed->old;
    if (followed->quiet) {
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
    link->tasks->close();
    const Uuid& peer = link->node_id;
    offer_again(*link);
    // Snapshots passed over for the one this connection carried may be of the peer's later run:
    // their connections end, and the next link brings the peer's state afresh.
    close_links(peer, snapshot_order_.ended(peer, link->link_id, link_counter_.load()));
    const std::string direction = link->inbound ? "inbound" : "outbound";
    Bounced bounced;
    const auto closed = table_->closed(link, bounced);
    const auto& successor = closed.successor;
    link->close();
    if (!closed.registered) {
        log::info(kTransportTarget, "non-canonical " + direction + " peer disconnected - skipping PeerDisconnected event",
                  {{"peer", peer.to_string()}});
        if (!bounced.empty()) tasks_.spawn(executor_, fail_waiters_after_grace(std::move(bounced)));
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
    if (!bounced.empty()) tasks_.spawn(executor_, fail_waiters_after_grace(std::move(bounced)));
}

void ClusterNode::close_links(const Uuid& peer, const std::vector<std::uint64_t>& link_ids) {
    if (link_ids.empty()) return;
    for (const auto& l : table_->named(peer, link_ids)) {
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
    const auto [back, aborted] = table_->departed(*link, failed);
    // The loops that dialled it learn now, not at their next look, that it is to be dialled again.
    if (!back)
        for (const auto& [addr, wake] : dials_->loops())
            if (dials(addr, peer)) loops.push_back(wake);
    if (aborted)
        log::info(kNodeTarget, "peer disconnected - aborted streaming tasks", {{"peer", peer.to_string()}, {"aborted", aborted}});
    if (!back) {
        wedge_->forget(peer);
        sender_->forget(peer);
    }
    for (const auto& wake : loops) wake->wake();
    // Waiting forwards keep waiting through a brief bounce of the link; the answer may still come.
    if (!failed.empty()) tasks_.spawn(executor_, fail_waiters_after_grace(std::move(failed)));
    host_->membership_changed();
}

void ClusterNode::disconnect_for_overload(const Uuid& peer) {
    const auto cut = table_->cut(peer);
    const auto& link = cut.link;
    if (!link) return;
    log::info(kTransportTarget, "peer disconnected for overload - reconnect will resnapshot", {{"peer", peer.to_string()}});
    // Its connections end too: a peer that kept one would go on taking it for its link, refuse
    // the one we dial next and never send its snapshot, and one that is stuck would hold it for ever.
    link->close();
    for (const auto& spare : cut.spares) spare->close();
    peer_disconnected(link);
}

}  // namespace velk::cluster
