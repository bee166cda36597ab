// Each link's reader and writer, how a peer's links give way to one another (spares, crossed
// dials, displaced members, cuts) and what the departure of a peer's registered link means here.
#include "daemon/cluster/node/link_lifecycle.hpp"

#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/parts/dial_wake.hpp"
#include "daemon/cluster/parts/link_sender.hpp"
#include "daemon/cluster/parts/wedge_detector.hpp"
#include "daemon/cluster/state/snapshot_order.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "wire/messages.hpp"
#include "wire/output_frame.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

std::string peer_frame_type(const PeerFrame& frame) {
    if (frame.binary) return "session_output";
    constexpr std::string_view key = "\"type\":\"";
    const std::string_view head = frame.text().substr(0, 64);
    const auto at = head.find(key);
    if (at == std::string_view::npos) return "unknown";
    const auto start = at + key.size();
    return std::string(head.substr(start, head.find('"', start) - start));
}

namespace {

// How long a link whose peer has no room left is not read at most: then one more frame is read.
constexpr std::chrono::seconds kReadPause{8};

asio::awaitable<void> write_link(std::shared_ptr<PeerSocket> socket, std::shared_ptr<LinkQueue> queue,
                                 std::shared_ptr<OwnSilence> silence, std::shared_ptr<LinkGate> gate,
                                 std::function<void()> drained) {
    using Clock = std::chrono::steady_clock;
    // The first heartbeat goes at once and tells the far end that this link beats, and that this
    // end reads the periods beats tell; the node's liveness pass sends the others.
    queue->beat(std::chrono::seconds(1));
    for (;;) {
        auto next = co_await queue->next(drained);
        if (!next) break;
        PeerFrame frame = std::move(*next);
        if (frame.control) {
            try {
                silence->write_begins(Clock::now());
                silence->told(frame.beat_period);
                co_await socket->heartbeat(frame.beat_period);
                silence->write_ended(Clock::now());
            } catch (const std::exception& e) {
                log::debug(kTransportTarget, "peer heartbeat failed", {{"error", e.what()}});
                break;
            }
            continue;
        }
        // The far end would refuse it and drop the link, and the next connect would bring the
        // same refusal: it is not sent (its receipt says so), and said loudly instead.
        if (frame.text().size() > kPeerMessageLimit) {
            log::error(
                kTransportTarget, "peer message larger than the link's message limit - not sent",
                {{"type", peer_frame_type(frame)}, {"bytes", frame.text().size()}, {"limit", kPeerMessageLimit}});
            continue;
        }
        auto receipt = std::move(frame.receipt);
        if (receipt) receipt->handed();
        try {
            silence->write_begins(Clock::now());
            co_await socket->write(std::move(frame));
            silence->write_ended(Clock::now());
            if (receipt) receipt->settle(FrameFate::written);
        } catch (const std::exception& e) {
            log::debug(kTransportTarget, "peer write failed", {{"error", e.what()}});
            break;
        }
    }
    // A reader that waits for its peer's answers to drain would wait for nothing now: it reads
    // on to the connection's end.
    if (gate) gate->close();
    socket->close();
}

}  // namespace

LinkLifecycle::LinkLifecycle(Parts parts, Hooks hooks) : parts_(std::move(parts)), hooks_(std::move(hooks)) {}

void LinkLifecycle::admit(std::shared_ptr<PeerSocket> socket, Hello hello) {
    const Uuid peer = hello.peer;
    auto link = std::make_shared<NodeLink>();
    link->node_id = peer;
    link->addr = std::move(hello.addr);
    link->dial_addr = std::move(hello.dial_addr);
    link->metadata = std::move(hello.metadata);
    link->link_id = next_link_id_.fetch_add(1);
    link->inbound = hello.inbound;
    link->socket = socket;
    link->queue = std::make_shared<LinkQueue>(socket->executor());
    link->tasks = std::make_unique<TaskScope>(parts_.links);
    link->host_lane = std::make_shared<HostLane>(parts_.host_executor ? parts_.host_executor : socket->executor(),
                                                 socket->executor(), kHostLaneCapacity, peer.to_string(),
                                                 std::weak_ptr<const void>(hooks_.owner()), parts_.links);
    if (hooks_.equip) hooks_.equip(link);
    const std::string& addr = link->addr;
    const char* direction = hello.inbound ? "inbound" : "outbound";
    // A tunnel link takes the place of the peer's direct one; any other second link stays out.
    // Links of other members reached at this link's address are displaced: a member there came
    // back under another node id (installed anew on the same host and port), so the old one is gone.
    auto added = parts_.table.add(link);
    added.departed.reset();  // outside the table's lock
    if (added.replaced) {
        log::info(kTransportTarget, "peer link upgraded to Velk Tunnel", {{"peer", peer.to_string()}, {"addr", addr}});
        added.replaced->close();
        start_writer(link);
    } else if (added.registered) {
        log::info(kTransportTarget, std::string("connected to peer (") + direction + ")",
                  {{"peer", peer.to_string()}, {"addr", addr}});
        for (const auto& old : added.displaced) retire_displaced(old, peer);
        begin(link);
    } else {
        // The peer's other connection carries what we send; this one is still read, and takes
        // over should that one end first.
        log::debug(kTransportTarget,
                   std::string(direction) + " connection skipped registration: peer already connected",
                   {{"peer", peer.to_string()}, {"addr", addr}});
    }
    // The cluster's view lists such a peer at its link's address; said once for each link, not at
    // every view of it.
    if ((added.replaced || added.registered) && !link->metadata.advertise_address)
        log::warn(kNodeTarget, "peer has no advertise_address; falling back to peer address (port may be wrong)",
                  {{"peer", peer.to_string()}, {"peer_address", addr}});
    // Once the node has stopped nothing is read: the link ends at once.
    if (!link->tasks->spawn(socket->executor(), read(link), TaskScope::Work::request)) {
        socket->close();
        closed(link);
    }
}

void LinkLifecycle::start_writer(const LinkPtr& link) {
    std::weak_ptr<const void> weak_owner = hooks_.owner();
    std::weak_ptr<NodeLink> weak_link = link;
    // The owner holds this lifecycle: alive, it is too.
    auto drained = [this, weak_owner, weak_link] {
        auto owner = weak_owner.lock();
        auto link = weak_link.lock();
        if (owner && link) catch_up(link);
    };
    link->tasks->spawn(link->socket->executor(),
                       write_link(link->socket, link->queue, link->own_silence, link->gate, std::move(drained)));
}

void LinkLifecycle::catch_up(const LinkPtr& link) {
    if (link->retired || parts_.table.link_of(link->node_id) != link) return;
    log::info(kTransportTarget, "peer link drained after messages to it were dropped - catching it up",
              {{"peer", link->node_id.to_string()}});
    hooks_.snapshot(link);
    hooks_.connected(parts_.table.view_of(link));
}

void LinkLifecycle::begin(const LinkPtr& link) {
    start_writer(link);
    hooks_.snapshot(link);
    hooks_.membership_changed();
    hooks_.connected(parts_.table.view_of(link));
}

asio::awaitable<void> LinkLifecycle::read(LinkPtr link) {
    const auto owner = hooks_.owner();
    const auto socket = link->socket;
    const Uuid peer = link->node_id;
    for (;;) {
        // Not read while its peer has no room left, or as many requests at work as it may.
        if (link->gate && !link->gate->open()) co_await link->gate->opened(kReadPause);
        std::optional<PeerFrame> frame;
        try {
            frame = co_await socket->read();
        } catch (const std::exception& e) {
            log::debug(kTransportTarget, "peer read failed", {{"peer", peer.to_string()}, {"error", e.what()}});
        }
        if (!frame || parts_.stopped) break;
        // Read on to the connection's end, which its close brings soon.
        if (link->retired) {
            hooks_.retired_frame(link, *frame);
            continue;
        }
        parts_.wedge.heard(peer);
        if (link->spare) follow(link);
        co_await take(link, std::move(*frame));
    }
    socket->close();
    closed(link);
}

namespace {

// One frame of the peer's word as a message, or nothing when it is dropped (said why).
std::optional<wire::PeerMessage> decode_frame(const Uuid& peer, const PeerFrame& frame) {
    if (frame.binary) {
        auto decoded = wire::decode_peer_binary_frame(frame.data);
        if (decoded.outcome == wire::PeerBinaryFrame::Outcome::Output)
            return wire::PeerMessage(std::move(decoded.output));
        if (decoded.outcome == wire::PeerBinaryFrame::Outcome::NotUtf8)
            log::warn(kTransportTarget, "dropping peer output frame that is not UTF-8", {{"peer", peer.to_string()}});
        return std::nullopt;
    }
    std::optional<wire::PeerMessage> message;
    try {
        message = wire::deserialize_peer_message(frame.data);
    } catch (const std::exception& e) {
        log::warn(kTransportTarget, "failed to decode peer message", {{"peer", peer.to_string()}, {"error", e.what()}});
        return std::nullopt;
    }
    log::trace(kTransportTarget, "peer message received",
               {{"peer", peer.to_string()}, {"type", std::string(wire::peer_message_tag(message->kind()))}});
    return message;
}

}  // namespace

// A message whose handling fails is dropped with a line; the link reads on (an escaping error
// would end its reader with the link still registered and never closed).
asio::awaitable<void> LinkLifecycle::take(LinkPtr link, PeerFrame frame) {
    auto message = decode_frame(link->node_id, frame);
    // The message holds what it needs of the frame's bytes; its room stays with it.
    frame.data = std::string();
    if (!message) co_return;
    try {
        auto handling = hooks_.message(link, std::move(*message), std::move(frame.room));
        co_await std::move(handling);
    } catch (const std::exception& e) {
        log::warn(kNodeTarget, "peer message handling failed",
                  {{"peer", link->node_id.to_string()}, {"error", e.what()}});
    }
}

void LinkLifecycle::retire_displaced(const LinkPtr& old, const Uuid& by) {
    old->retired = true;
    const auto earlier = parts_.table.keep_departed(old);  // released outside the table's lock
    log::info(kTransportTarget, "peer link replaced by another node at its address",
              {{"peer", old->node_id.to_string()}, {"addr", old->addr}, {"by", by.to_string()}});
    old->close();
    departed(old);
}

// Each end keeps the first connection it registered, and two members that dialled each other at
// once (or one that dialled another at two addresses) may keep different ones, each writing on
// one and reading the other. The lower node id's choice holds: the other follows the connection
// it talks on, and ends its old one once what it holds is sent. But a link the peer went quiet on
// before it dialled anew gives way at once, as to a link closed as dead: the peer closed it
// unheard (across a cut, or while this node was stopped), and what went out over it, answers to
// what the peer asks on the new one included, would be lost.
void LinkLifecycle::follow(const LinkPtr& link) {
    const auto followed = parts_.table.follow(link);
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
    begin(link);
}

void LinkLifecycle::closed(const LinkPtr& link) {
    if (link->left.exchange(true)) return;
    link->tasks->close();
    const Uuid& peer = link->node_id;
    hooks_.ended(*link);
    // Snapshots passed over for the one this connection carried may be of the peer's later run:
    // their connections end, and the next link brings the peer's state afresh.
    close(peer, parts_.snapshot_order.ended(peer, link->link_id, next_link_id_.load()));
    const std::string direction = link->inbound ? "inbound" : "outbound";
    Bounced bounced;
    const auto gone = parts_.table.closed(link, bounced);
    const auto& successor = gone.successor;
    link->close();
    if (!gone.registered) {
        log::info(kTransportTarget,
                  "non-canonical " + direction + " peer disconnected - skipping PeerDisconnected event",
                  {{"peer", peer.to_string()}});
        if (!bounced.empty()) hooks_.after_grace(std::move(bounced));
        return;
    }
    log::info(kTransportTarget, link->inbound ? "incoming peer disconnected" : "peer disconnected",
              {{"peer", peer.to_string()}, {"addr", link->addr}});
    if (!successor) {
        departed(link);
        return;
    }
    log::info(kTransportTarget, "peer link carried on by its other connection",
              {{"peer", peer.to_string()}, {"addr", successor->addr}});
    begin(successor);
    if (!bounced.empty()) hooks_.after_grace(std::move(bounced));
}

void LinkLifecycle::close(const Uuid& peer, const std::vector<std::uint64_t>& link_ids) {
    if (link_ids.empty()) return;
    for (const auto& l : parts_.table.named(peer, link_ids)) {
        log::info(kTransportTarget, "closing a peer connection whose snapshot could not be ordered",
                  {{"peer", peer.to_string()}, {"addr", l->addr}});
        end(l);
    }
}

// The connection may take seconds to end (its write under way finishes, and it is read until the
// far end closes too): meanwhile the peer is linked by its next connection, or departed, and what
// the old one still brings is not its word but for the requests on it.
void LinkLifecycle::end(const LinkPtr& link) {
    link->retired = true;
    closed(link);
}

void LinkLifecycle::departed(const LinkPtr& link) {
    const Uuid& peer = link->node_id;
    Bounced failed;
    std::vector<std::shared_ptr<DialWake>> loops;
    const auto [back, aborted] = parts_.table.departed(*link, failed);
    // The loops that dialled it learn now, not at their next look, that it is to be dialled again.
    if (!back) loops = hooks_.dialling(peer);
    if (aborted)
        log::info(kNodeTarget, "peer disconnected - aborted streaming tasks",
                  {{"peer", peer.to_string()}, {"aborted", aborted}});
    if (!back) {
        parts_.wedge.forget(peer);
        parts_.sender.forget(peer);
    }
    for (const auto& wake : loops) wake->wake();
    // Waiting forwards keep waiting through a brief bounce of the link; the answer may still come.
    if (!failed.empty()) hooks_.after_grace(std::move(failed));
    hooks_.membership_changed();
}

void LinkLifecycle::cut(const Uuid& peer) {
    const auto cut = parts_.table.cut(peer);
    const auto& link = cut.link;
    if (!link) return;
    log::info(kTransportTarget, "peer disconnected for overload - reconnect will resnapshot",
              {{"peer", peer.to_string()}});
    // Its connections end too: a peer that kept one would go on taking it for its link, refuse
    // the one we dial next and never send its snapshot, and one that is stuck would hold it for ever.
    link->close();
    for (const auto& spare : cut.spares) spare->close();
    departed(link);
}

void LinkLifecycle::disconnect(const Uuid& peer) {
    const auto forgotten = parts_.table.forget(peer);
    for (const auto& spare : forgotten.spares) spare->close();
    const auto& link = forgotten.link;
    if (!link) return;
    log::info(kTransportTarget, "disconnecting peer", {{"peer", peer.to_string()}});
    link->close();
    departed(link);
}

}  // namespace velk::cluster
