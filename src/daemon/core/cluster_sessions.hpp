#pragma once
// What the sessions domain, and the routing of its requests, read of the cluster: who the
// replicated state says runs a session, its record there, the output of a session another member
// runs, and the session account a member announced. Kept apart from ClusterLink, which names no
// domain; here rather than in sessions/ because the routing below that domain reads it too. The
// cluster node's link implements it beside ClusterLink; outside a cluster every answer is this
// class's own: nothing recorded, no member to reach.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "util/awaitable.hpp"
#include "util/uuid.hpp"

namespace velk {

class ClusterLink;

namespace wire {
struct SessionInfo;
struct SessionSnapshot;
}  // namespace wire

// The sessions this node positively owns and runs; shared with the cluster state.
class LiveOwnedSet {
public:
    void insert(const Uuid& id) {
        std::unique_lock lock(mutex_);
        ids_.insert(id);
    }
    void erase(const Uuid& id) {
        std::unique_lock lock(mutex_);
        ids_.erase(id);
    }
    bool contains(const Uuid& id) const {
        std::shared_lock lock(mutex_);
        return ids_.contains(id);
    }
    std::size_t size() const {
        std::shared_lock lock(mutex_);
        return ids_.size();
    }

private:
    mutable std::shared_mutex mutex_;
    std::unordered_set<Uuid> ids_;
};

// Who the replicated state says owns a session.
struct SessionOwner {
    enum class Kind { unknown, no_owner, node } kind = Kind::unknown;
    Uuid node_id;
};

class ClusterSessions {
public:
    virtual ~ClusterSessions() = default;

    // ---- the replicated state's sessions
    virtual boost::asio::awaitable<std::optional<wire::SessionSnapshot>> state_session_snapshot(Uuid session_id);
    virtual boost::asio::awaitable<SessionOwner> state_session_owner(Uuid session_id);
    // For `listed` (this node's session ids): the owning node the replicated state gives each
    // in `owners`, and the sessions it lists that `listed` does not hold in `others`, each with
    // its owning node.
    virtual void merge_cluster_sessions(const std::vector<Uuid>& listed, std::vector<std::optional<Uuid>>& owners,
                                        std::vector<wire::SessionInfo>& others) const;
    // Drops the session from this node's copy of the replicated state (a local tombstone only).
    virtual boost::asio::awaitable<void> prune_session(Uuid session_id);

    // ---- remote output
    // Relays the output of a session that `owner` runs into `sink` (false from it ends the
    // relay), whose frames this node's other followers of the session share; yields the
    // follower id. Throws when the owner is unreachable (PeerNotConnected).
    using OutputSink = std::function<bool(std::uint64_t seq, std::shared_ptr<const std::string> data)>;
    virtual Uuid subscribe_remote_output(Uuid owner, Uuid session_id, std::optional<std::uint64_t> from_seq,
                                         OutputSink sink);
    // Waits until the owner streams the follower's subscription (true), a few seconds at most.
    virtual boost::asio::awaitable<bool> remote_output_started(Uuid follower_id);
    // Ends a remote output subscription here and on every connected peer.
    virtual void unsubscribe_remote_output(Uuid subscriber_id) {}

    // ---- the members
    // The default session user a linked peer announced; nothing when it names none. Throws
    // velk::Error for a peer not linked now.
    virtual std::optional<std::string> peer_default_session_user(const Uuid& peer) const;
};

// The link's view of the sessions: its own where it keeps one (the cluster node's link does),
// else the one of a daemon outside a cluster.
ClusterSessions& cluster_sessions(ClusterLink& link);
const ClusterSessions& cluster_sessions(const ClusterLink& link);

}  // namespace velk
