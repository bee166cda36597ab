#pragma once
// Who is linked: each peer's registered link, its spare connections, the last link of a peer
// that left, and the members removed from the cluster. Every step here is one hold of the
// table's lock and hands back what the node then does outside it (closing connections, telling
// the host).
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/cluster/node/peer_view.hpp"
#include "daemon/cluster/node/waiting_requests.hpp"
#include "daemon/cluster/parts/node_link.hpp"

namespace velk::cluster {

class RelayedOutput;
class StreamStop;

// Lock order: the table's lock is held while the relay's or the waiting requests' is taken (a
// link that leaves the table ends the streams served over it and the waits on answers over it
// in the same step); nothing else is called under it, and neither part calls back into it.
class LinkTable {
public:
    using Link = NodeLink;
    using LinkPtr = std::shared_ptr<Link>;
    using Bounced = WaitingRequests::Bounced;

    // Nothing registers once `stopped` is set (it is read under the lock, and set before the
    // table is closed).
    LinkTable(Uuid own_id, const std::atomic<bool>& stopped, RelayedOutput& relay, WaitingRequests& waiting);

    // What stands now, copied out.
    LinkPtr link_of(const Uuid& peer) const;
    std::vector<LinkPtr> links_except(const std::optional<Uuid>& except) const;
    bool is_linked(const Uuid& peer) const;
    bool empty() const;
    std::vector<Uuid> peers() const;
    // Until a member follows the connection its peer talks on, it may talk on what is our other
    // connection, which counts as much.
    std::vector<Uuid> answering_peers() const;
    // Without when each was last heard from, which the node keeps.
    std::vector<PeerView> views() const;
    std::vector<PeerView> departed_views() const;
    // A link's view, read under the lock its metadata changes under.
    PeerView view_of(const LinkPtr& link) const;
    std::vector<Uuid> known_members() const;
    // The lowest node id among the linked peers and this node.
    Uuid leader() const;
    bool is_address_linked(const std::string& addr) const;
    // A linked member that came from `addr` or may be dialled there.
    std::optional<Uuid> linked_at(const std::string& addr) const;
    std::optional<std::string> address_of(const Uuid& peer) const;
    // Whether `peer` said in its last hello (on its registered link, or the one that departed)
    // that its peer port speaks TLS.
    bool announced_tls(const Uuid& peer) const;
    // Whether `peer`'s link that ended came from `addr` (see the definition).
    bool departed_from(const std::string& addr, const Uuid& peer) const;
    // Whether the peer beats on its registered link, and since when this node has waited on its
    // word on every connection of it (PeerSocket::waiting_since): nothing while it holds one back.
    struct Heeding {
        bool beats = false;
        std::optional<std::chrono::steady_clock::time_point> waited_since;
    };
    Heeding heeding(const Uuid& peer) const;
    // Every registered link and spare, and the number of linked peers.
    struct Connections {
        std::vector<LinkPtr> links;
        std::size_t peers = 0;
    };
    Connections connections() const;

    // Changes the peer's registered link; false when it has none.
    bool update(const Uuid& peer, const std::function<void(Link&)>& change);
    void mark_removed(const Uuid& peer);
    bool was_removed(const Uuid& peer) const;
    void readmit(const Uuid& peer);
    void clear_removed();

    // A link whose hello passed. It becomes the peer's link when the peer has none, or replaces a
    // direct one as a tunnel link; else it waits among the spares. Registered with a dial
    // address, it displaces the links of other members dialled there (their streams served end).
    struct Added {
        bool registered = false;
        LinkPtr replaced;
        std::vector<LinkPtr> displaced;
        LinkPtr departed;  // released by the caller, outside the lock
    };
    Added add(const LinkPtr& link);
    // The spare `link` becomes the peer's link in place of `old` (see LinkLifecycle::follow): of
    // two crossed dials the lower node id keeps its own, the higher follows the one the lower talks on.
    struct Followed {
        LinkPtr old;
        bool quiet = false;
    };
    std::optional<Followed> follow(const LinkPtr& link);
    // A link's connection ended. The registered one gives way to a spare (`successor`) or leaves,
    // kept among the departed ones, its streams served ended; what waits on an answer over a link
    // that stays out of the table or gave way joins `bounced`.
    struct Closed {
        bool registered = false;
        LinkPtr successor;
        LinkPtr earlier;  // released by the caller, outside the lock
    };
    Closed closed(const LinkPtr& link, Bounced& bounced);
    // `old`, displaced by another member at its address, is kept as its peer's departed link.
    LinkPtr keep_departed(const LinkPtr& old);
    // The departure of the peer's registered `link`: whether the peer is back on another, with
    // what waits on it and what it was served settled by that (the streams that ended counted).
    struct Departure {
        bool back = false;
        std::size_t aborted = 0;
    };
    Departure departed(const Link& link, Bounced& failed);
    // The peer's connections among `link_ids` that stand.
    std::vector<LinkPtr> named(const Uuid& peer, const std::vector<std::uint64_t>& link_ids) const;
    // The peer's links out of the table, retired: its registered one and its spares. `forget`
    // forgets its departed link too; `cut` keeps the registered one as that, and takes nothing
    // from a peer that has no registered link.
    struct Cut {
        LinkPtr link;
        std::vector<LinkPtr> spares;
        LinkPtr earlier;  // released by the caller, outside the lock
    };
    Cut forget(const Uuid& peer);
    Cut cut(const Uuid& peer);
    // What waits on the departed member a failed dial of `addr` was for (`known` or `reached`
    // there, else the one whose link came from there), unless it is linked again.
    std::vector<std::shared_ptr<Waiter>> waiting_on_departed(const std::string& addr, const std::optional<Uuid>& known,
                                                             const std::optional<Uuid>& reached,
                                                             std::optional<Uuid>& peer) const;
    // Records a stream served to `peer` unless its link is gone already.
    bool serve(const Uuid& subscriber, const Uuid& peer, std::shared_ptr<StreamStop> stop);
    // Once the node is stopped: every link and spare, handed back to be closed.
    std::vector<LinkPtr> close_all();

private:
    bool departed_from_locked(const std::string& addr, const Uuid& peer) const;
    void drop_spare(const LinkPtr& link);
    LinkPtr take_spare(const Uuid& peer);
    std::vector<LinkPtr> retire_spares(const Uuid& peer);

    const Uuid own_id_;
    const std::atomic<bool>& stopped_;
    RelayedOutput& relay_;
    WaitingRequests& waiting_;
    mutable std::mutex mutex_;
    std::map<Uuid, LinkPtr> links_;
    // The last registered link of each peer that departed or was cut, until the peer registers
    // a new one or is forgotten; its connection has been ended.
    std::map<Uuid, LinkPtr> departed_;
    // The live connections of a linked peer that registration kept out, its spares: each is read
    // like the registered one, and one takes over when that one ends or when the lower node id
    // of the two talks on it.
    std::multimap<Uuid, LinkPtr> standby_;
    std::set<Uuid> removed_nodes_;
};

}  // namespace velk::cluster
