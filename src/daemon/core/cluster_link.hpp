#pragma once
// The one door from the daemon's domains to this node's cluster membership: the members and the
// leader, forwarded requests, the replicated state and the typed messages to the members. It names
// no domain: what a domain reads of the cluster is its own view (the sessions' is ClusterSessions,
// in cluster_sessions.hpp). The cluster node implements it; a daemon that runs no cluster node has
// the standalone link, whose every answer is this class's own: not clustered, nothing to send,
// nothing recorded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "util/awaitable.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"
#include "wire/peer_message.hpp"

namespace velk {

namespace wire {
class StateMutation;
}  // namespace wire

// Largest message a peer may send (a whole state snapshot travels as one message); what a domain
// hands to the peers must fit in it.
inline constexpr std::size_t kPeerMessageLimit = 256u * 1024u * 1024u;

// A member's answer to an action asked of it.
struct PeerAck {
    bool ok = false;
    std::string message;
};

// How an action asked of another member waits for its acknowledgement: at most one at a time
// for each member and kind of acknowledgement, for `timeout`, ended early when the member's link
// goes down. The acknowledgement's kind names it in the time-out text ("RestartNodeAck timed out
// after 15s").
struct PeerAsk {
    wire::PeerMessageKind ack;
    std::chrono::seconds timeout;
    std::string busy_text;  // "a restart of {} is already in progress", with {} the member's id
    std::string disconnect_text;
};

// A member this node has linked to since it started, the version it announced, and whether it
// is connected now.
struct PeerVersion {
    Uuid node_id;
    std::optional<std::string> version;
    bool connected = false;
};

// A send to a node with no link now: the message never left this node.
class PeerNotConnected : public Error {
public:
    explicit PeerNotConnected(const Uuid& peer) : Error("peer not connected: " + peer.to_string()) {}
};

// A forwarded request whose link ended before its answer came: the peer disconnected, or the link
// was closed for its silence. It may be asked again on the peer's next link.
class PeerLinkEnded : public Error {
public:
    using Error::Error;
};

class ClusterLink {
public:
    virtual ~ClusterLink() = default;

    // ---- membership
    // False on a daemon that is not part of a cluster.
    virtual bool is_clustered() const { return false; }
    // This node's id in the cluster; absent when not clustered.
    virtual std::optional<Uuid> own_node_id() const { return std::nullopt; }
    // This node's id while a cluster node runs here, with members or none yet (nil otherwise).
    virtual Uuid node_id() const { return Uuid(); }
    virtual std::optional<Uuid> leader_id() const { return std::nullopt; }
    virtual std::vector<Uuid> connected_peers() const { return {}; }
    // The connected peers whose links carry traffic now (a link through a cut path stays
    // connected for a few heartbeats, carrying nothing).
    virtual std::vector<Uuid> answering_peers() const { return connected_peers(); }
    // Every member this node has been linked to since it started, connected now or not.
    virtual std::vector<Uuid> known_members() const { return connected_peers(); }

    // ---- forwarded requests
    // Sends the JSON text of a ClientMessage to `target` as a forwarded request and yields the
    // answer's payload (the JSON array of the serving node's replies). Throws velk::Error with
    // the cause: PeerLinkEnded ("peer disconnected before responding", "forwarded request to peer
    // timed out after 4s" for a link closed as silent), "forwarded request to peer timed out after
    // 30s", PeerNotConnected when no link to it stands; "not in a cluster - cannot target another
    // node" on a standalone daemon.
    virtual boost::asio::awaitable<std::string> forward_request(Uuid target, std::string payload,
                                                                std::chrono::milliseconds timeout);
    // The same for a read that the asker can do without (one node's part of a listing): it fails
    // ("peer disconnected before responding") as soon as the target's link drops.
    virtual boost::asio::awaitable<std::string> forward_read(Uuid target, std::string payload,
                                                             std::chrono::milliseconds timeout) {
        co_return co_await forward_request(target, std::move(payload), timeout);
    }
    // The same for a request that only reads: when the link it went out on ends unanswered, it
    // is asked again on the target's next link.
    virtual boost::asio::awaitable<std::string> forward_repeatable(Uuid target, std::string payload,
                                                                   std::chrono::milliseconds timeout) {
        co_return co_await forward_request(target, std::move(payload), timeout);
    }

    // ---- the replicated state
    // Applies a change made on this node to the replicated state and gossips it to every peer.
    // Outside a cluster nothing is recorded.
    virtual boost::asio::awaitable<void> apply_and_gossip_mutation(wire::StateMutation mutation);
    // The same in two steps, for a change this node stores itself: applied first (and yielded as
    // stamped), so that the store takes what the state settled on, and gossiped once stored. No
    // peer then holds a change that this node could lose to a crash: its restart's snapshot would
    // lack it, and the peers its gossip had missed would never learn of it.
    virtual boost::asio::awaitable<wire::StateMutation> apply_local_mutation(wire::StateMutation mutation);
    virtual boost::asio::awaitable<void> gossip_mutation(wire::StateMutation mutation);
    // Gives a removal made on this node the time its mark will have once applied, without
    // applying it, for a store that deletes the record first and keeps that mark (the state's own
    // marks are saved later). Outside a cluster nothing is stamped.
    virtual void stamp_removal(wire::StateMutation& removal) const {}
    // Whether this daemon runs a cluster node and so keeps a replicated state, which then decides
    // every record: the local registries and the database take what it settled on, never a
    // change as it came.
    virtual bool keeps_replicated_state() const { return false; }
    // What the stores take for a change of a stored record, read from the replicated state now:
    // the upsert of its copy, or its removal when it holds none. Nothing outside a cluster. (A
    // domain reads its records through its own view of this: projects::replicated_project.)
    virtual std::optional<wire::StateMutation> settled(const wire::StateMutation& change) const;

    // ---- actions on another member
    // Sends `action` to `peer` and waits for its acknowledgement (the answer's ok and message);
    // throws velk::Error with the failure text (busy, not connected, the time-out or the
    // disconnect), "not in a cluster" on a daemon that runs no cluster node.
    template <wire::PeerMessageKind K>
    boost::asio::awaitable<PeerAck> ask(Uuid peer, wire::PeerMessagePayload<K> action, PeerAsk rules) {
        return ask_peer(peer, message_of<K>(std::move(action)), std::move(rules));
    }
    virtual std::vector<PeerVersion> peer_versions() const { return {}; }

    // ---- messages of the domains that serve their own peer kinds
    // Each send is typed by the kind: what goes out is K's payload, as the schema declares it.
    // Queues it to `peer`; false when no link to it stands (always, outside a cluster).
    template <wire::PeerMessageKind K>
    bool send(const Uuid& peer, wire::PeerMessagePayload<K> payload) {
        return send_to_peer(peer, message_of<K>(std::move(payload)));
    }
    // Queues it to every connected peer (it must be delivered); false once this node runs no
    // cluster node, or its node has stopped, so that nothing is ever sent through it again.
    template <wire::PeerMessageKind K>
    bool broadcast(wire::PeerMessagePayload<K> payload) {
        return broadcast_to_peers(message_of<K>(std::move(payload)));
    }
    // The same for an announcement: a peer with a full queue misses it. Only a kind the schema
    // sends lossy (class=lossy) may be shed.
    template <wire::PeerMessageKind K>
    requires(wire::peer_message_send_class(K) ==
             wire::PeerSendClass::lossy) bool broadcast_lossy(wire::PeerMessagePayload<K> payload) {
        return broadcast_lossy_to_peers(message_of<K>(std::move(payload)));
    }

protected:
    // The doors the typed sends above go through, for the transport that implements the link (and
    // a test's stand-in for it): no domain sends a message its kind's payload did not make.
    virtual bool send_to_peer(const Uuid& peer, const wire::PeerMessage& message) { return false; }
    virtual bool broadcast_to_peers(const wire::PeerMessage& message) { return false; }
    virtual bool broadcast_lossy_to_peers(const wire::PeerMessage& message) { return false; }
    virtual boost::asio::awaitable<PeerAck> ask_peer(Uuid peer, wire::PeerMessage action, PeerAsk ask);

private:
    template <wire::PeerMessageKind K>
    static wire::PeerMessage message_of(wire::PeerMessagePayload<K> payload) {
        if constexpr (std::is_same_v<wire::PeerMessagePayload<K>, wire::NoPayload>)
            return wire::PeerMessage(K);
        else
            return wire::PeerMessage(std::move(payload));
    }
};

// A daemon that runs no cluster node.
class StandaloneClusterLink final : public ClusterLink {};

}  // namespace velk
