#pragma once
// What makes this node's sessions the cluster's: the link their records travel on (none while
// the node runs alone), the sessions this node runs, and the generations their records are
// stamped with, each above any an earlier run of this node stamped. Its lock is a leaf.

#include <memory>
#include <shared_mutex>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/cluster_sessions.hpp"
#include "daemon/rpc/session_tokens.hpp"
#include "daemon/sessions/replication.hpp"
#include "util/awaitable.hpp"
#include "util/time.hpp"

namespace velk::sessions {

class SessionOwnership {
public:
    // `tokens`: those of the sessions run as another account, which go with their session.
    SessionOwnership(SystemTime started_at, rpc::SessionTokens& tokens) : tokens_(tokens), generations_(started_at) {}

    void set_link(std::shared_ptr<ClusterLink> link);
    std::shared_ptr<ClusterLink> link() const;
    // The sessions live here that this node runs for the cluster.
    const std::shared_ptr<LiveOwnedSet>& live_owned() const { return live_owned_; }
    void own(const Uuid& id);
    // Every way a session leaves this node passes here: its token is revoked with it.
    void disown(const Uuid& id);
    // Whether the cluster has this node run the session; always, while the node runs alone.
    boost::asio::awaitable<bool> owned_here(Uuid id) const;
    GenerationCounter& generations() { return generations_; }
    const GenerationCounter& generations() const { return generations_; }

private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<ClusterLink> link_;
    rpc::SessionTokens& tokens_;
    const std::shared_ptr<LiveOwnedSet> live_owned_ = std::make_shared<LiveOwnedSet>();
    GenerationCounter generations_;
};

}  // namespace velk::sessions
