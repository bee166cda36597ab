#pragma once
// A peer link from the hello that admitted it to the end of its connection, and what its end
// means for its peer. What it guarantees:
// - an admitted link is read in a scope of its own, below the owner's links scope, and written
//   there too once it is the peer's registered link: the first one, which sends the peer a
//   snapshot and is announced (membership, peer connected), or a tunnel link, which takes over
//   from a direct one and what it started; any other connection of the peer is a spare, read only;
// - a spare the peer talks on becomes the link (of two crossed dials the lower node id's choice
//   holds), and a spare carries on, announced as a start, when the registered link ends;
// - a link's end runs once, whatever brought it (a read or write failure, a cut, an unordered
//   snapshot, the node's stop): its scope closes, what was answered on it goes again on the next
//   link, and only the peer's registered link with no spare to carry on departs;
// - a link registered at a dial address displaces the links of other members dialled there: each
//   retires and its peer departs, and their ends later touch nothing of the new one;
// - a departure ends what waits on an answer over the link by its request's rule (at once, or
//   after the grace unless the answer comes), forgets the peer's silence and time-outs and wakes
//   the loops that dial it (unless the peer is back), and is announced as a change of membership;
// - a cut for overload or a wedge closes the peer's connections, logs it and departs, its link
//   kept among the departed;
// - a registered link whose queue had to drop messages catches its peer up once the queue
//   drains: a snapshot, and the peer connected again.
// It holds no lock of its own (the table's steps hold theirs) and calls its owner with none.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/cluster/node/peer_view.hpp"
#include "daemon/cluster/node/waiting_requests.hpp"
#include "daemon/cluster/parts/node_link.hpp"
#include "daemon/core/task_scope.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/cluster.hpp"
#include "wire/peer_message.hpp"

namespace velk::cluster {

class DialWake;
class LinkSender;
class LinkTable;
class SnapshotOrder;
class WedgeDetector;

// The "type" of a text frame, from its head (every peer message is tagged first).
std::string peer_frame_type(const PeerFrame& frame);

class LinkLifecycle {
public:
    using LinkPtr = std::shared_ptr<NodeLink>;
    using Bounced = WaitingRequests::Bounced;

    // The owner's parts the lifecycle steps through; they outlive it.
    struct Parts {
        LinkTable& table;
        LinkSender& sender;
        WedgeDetector& wedge;
        SnapshotOrder& snapshot_order;
        // Each link's scope is one of this one's.
        TaskScope& links;
        // Set once the owner stops: nothing more is read.
        const std::atomic<bool>& stopped;
        // Where the link's messages to the daemon run (the link's own executor when empty).
        boost::asio::any_io_executor host_executor;
    };
    struct Hooks {
        // The owner, which a link's reader keeps alive and its writer's catch-up needs alive.
        std::function<std::shared_ptr<const void>()> owner;
        // Sends this node's state to the link.
        std::function<void(const LinkPtr&)> snapshot;
        // A link's start and a peer's departure.
        std::function<void()> membership_changed;
        // A link registered (or caught up), as the table holds it then.
        std::function<void(const PeerView&)> connected;
        // Gives a new link what it takes of its peer's budget: its gate and the room of the
        // frames it reads (none: it is read as it comes).
        std::function<void(const LinkPtr&)> equip;
        // A message the peer sent on its link, with the room its frame took (held while it is
        // served), or what a link retired from the table still brings.
        std::function<boost::asio::awaitable<void>(LinkPtr, wire::PeerMessage, std::shared_ptr<MemoryHold>)> message;
        std::function<void(const LinkPtr&, const PeerFrame&)> retired_frame;
        // The link's connection ended: what was answered on it lately goes out again.
        std::function<void(const NodeLink&)> ended;
        // The reconnect loops that dial `peer`, to wake once it departed.
        std::function<std::vector<std::shared_ptr<DialWake>>(const Uuid&)> dialling;
        // Fails each of `bounced` unless its answer comes within the grace.
        std::function<void(Bounced)> after_grace;
    };
    // Who a connection whose hello passed is from, and how it came.
    struct Hello {
        Uuid peer;
        std::string addr;
        std::optional<std::string> dial_addr;
        wire::NodeMetadata metadata;
        bool inbound = false;
    };

    LinkLifecycle(Parts parts, Hooks hooks);

    // The connection becomes a link of `hello.peer` (see above). Once the owner stopped nothing
    // is read, and the link ends at once.
    void admit(std::shared_ptr<PeerSocket> socket, Hello hello);
    // The peer's connections among `link_ids` that stand, closed: their snapshots could not be ordered.
    void close(const Uuid& peer, const std::vector<std::uint64_t>& link_ids);
    // Cuts a peer that cannot keep up or looks wedged (the caller has said why), so that it
    // reconnects and is sent a fresh snapshot.
    void cut(const Uuid& peer);
    // Takes the peer out of the table (its departed link forgotten too), closes its connections,
    // and it departs.
    void disconnect(const Uuid& peer);

private:
    boost::asio::awaitable<void> read(LinkPtr link);
    // One frame of the peer's word, decoded and handed to the owner.
    boost::asio::awaitable<void> take(LinkPtr link, PeerFrame frame);
    void start_writer(const LinkPtr& link);
    void begin(const LinkPtr& link);
    void catch_up(const LinkPtr& link);
    void follow(const LinkPtr& link);
    void retire_displaced(const LinkPtr& old, const Uuid& by);
    // The end of a link's connection.
    void closed(const LinkPtr& link);
    // Closes a link that may be the peer's registered one, which leaves the table at once.
    void end(const LinkPtr& link);
    // The departure of the peer's registered `link`.
    void departed(const LinkPtr& link);

    Parts parts_;
    Hooks hooks_;
    std::atomic<std::uint64_t> next_link_id_{1};
};

}  // namespace velk::cluster
