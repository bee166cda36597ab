#pragma once
// Where a request about one session runs: here, on the node that owns it, or on a peer found by
// asking. Requests travel through the daemon's ClusterLink; the session-specific replication
// steps go through SessionPeerLink, which the cluster node installs (a standalone daemon has
// none and always handles requests here).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/cluster_port.hpp"
#include "daemon/rpc/replies.hpp"
#include "util/uuid.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk {
struct DaemonState;
}

namespace velk::server {

// The replication steps of the session handlers that the cluster node provides.
class SessionPeerLink {
public:
    virtual ~SessionPeerLink() = default;
    // Drops the session from this node's copy of the replicated state (local tombstone only).
    virtual boost::asio::awaitable<void> prune_session(Uuid session_id) = 0;
    // Removes the session from the replicated state and tells every peer.
    virtual boost::asio::awaitable<void> remove_session(Uuid session_id, std::uint64_t generation) = 0;
    virtual boost::asio::awaitable<void> broadcast_session_claimed(Uuid session_id, std::string claimed_by,
                                                                   std::string claim_id) = 0;
    virtual boost::asio::awaitable<void> broadcast_session_resized(Uuid session_id, std::uint16_t cols,
                                                                   std::uint16_t rows) = 0;
    // Ends a remote output subscription here and on every connected peer.
    virtual void send_to_peers(Uuid subscriber_id) = 0;
    // Relays the output of a session that `owner` runs into `sink` (false from it ends the
    // relay); the subscriber id that send_to_peers ends. Throws when the owner is unreachable.
    virtual Uuid subscribe_remote_output(Uuid owner, Uuid session_id, std::optional<std::uint64_t> from_seq,
                                         std::function<bool(std::uint64_t seq, std::string data)> sink) = 0;
    // The sessions the cluster's replicated state lists, each with its owning node.
    virtual std::vector<wire::SessionInfo> cluster_sessions() const = 0;
};

// Installed by the cluster node; nothing on a standalone daemon.
void set_session_peer_link(std::shared_ptr<SessionPeerLink> link);
std::shared_ptr<SessionPeerLink> session_peer_link();

// Replies from the owner (set) or nothing: handle here.
boost::asio::awaitable<std::optional<Replies>> forward_to_session_owner(DaemonState& state, Uuid session_id,
                                                                        const wire::ClientMessage& request);
// The same, waiting `timeout` for the owner's answer (for requests that wait themselves).
boost::asio::awaitable<std::optional<Replies>> forward_to_session_owner(DaemonState& state, Uuid session_id,
                                                                        const wire::ClientMessage& request,
                                                                        std::chrono::milliseconds timeout);
boost::asio::awaitable<std::optional<Replies>> probe_session_owner(DaemonState& state,
                                                                   const wire::ClientMessage& request,
                                                                   Uuid session_id);
boost::asio::awaitable<void> wait_for_session_owner(DaemonState& state, Uuid session_id);
bool is_session_refusal(const Replies& replies);
// Neither live here nor owned by this node.
boost::asio::awaitable<bool> is_remote_session(DaemonState& state, Uuid session_id);

}  // namespace velk::server
