#pragma once
// What the session manager needs of this node's cluster membership. The cluster node implements
// it; a standalone daemon has none installed, and every publication is then skipped.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_set>

#include "util/uuid.hpp"

namespace velk {

namespace wire {
class StateMutation;
struct SessionSnapshot;
}  // namespace wire

// The sessions this node positively owns and runs; shared with the cluster state.
struct LiveOwnedSet {
    mutable std::shared_mutex mutex;
    std::unordered_set<Uuid> ids;
};

// Who the replicated state says owns a session.
struct SessionOwner {
    enum class Kind { unknown, no_owner, node } kind = Kind::unknown;
    Uuid node_id;
};

class ClusterPort {
public:
    virtual ~ClusterPort() = default;
    virtual Uuid node_id() const = 0;
    // Applies the change to the replicated state and gossips it to every connected peer.
    virtual boost::asio::awaitable<void> apply_and_gossip_mutation(wire::StateMutation mutation) = 0;
    virtual boost::asio::awaitable<std::optional<wire::SessionSnapshot>> state_session_snapshot(Uuid session_id) = 0;
    virtual boost::asio::awaitable<SessionOwner> state_session_owner(Uuid session_id) = 0;
    // Sends PeerSessionClaimed with both claim fields absent on the must-deliver path.
    virtual boost::asio::awaitable<void> broadcast_claim_released(Uuid session_id) = 0;
};

}  // namespace velk
