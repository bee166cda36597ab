#pragma once
// What the node takes of the daemon itself, beyond the module's needs: made by the app when the
// module starts, once every module filled the tables. The node holds the parts, never the daemon.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "daemon/rpc/replies.hpp"
#include "util/awaitable.hpp"

namespace velk {
class DaemonMemory;
class PeerServers;
class ReplicatedRecords;
class Runtime;
namespace rpc {
class AuthRateLimiter;
struct ConnectionContext;
class HostStallReaders;
}  // namespace rpc
namespace sessions {
class SessionOwnership;
}
namespace wire {
class ClientMessage;
}
}  // namespace velk

namespace velk::cluster {

class ClusterNode;

struct NodeStartParts {
    using ServeRequest =
        std::function<boost::asio::awaitable<rpc::Replies>(rpc::ConnectionContext&, const wire::ClientMessage&)>;
    using InstallNode = std::function<void(std::shared_ptr<ClusterNode>, sessions::SessionOwnership*)>;
    using HoldDaemon = std::function<std::shared_ptr<const void>()>;

    // What each domain does with a peer's change or snapshot, and who serves each peer message.
    std::shared_ptr<const ReplicatedRecords> replicated_records;
    std::shared_ptr<const PeerServers> peer_servers;
    // The host's stall of this run, which peer deadlines allow for, and who reads it.
    std::shared_ptr<std::atomic<std::uint64_t>> host_stall_ms;
    std::shared_ptr<rpc::HostStallReaders> host_stall_readers;
    // The client port's failed-login limiter, which the peer port shares.
    std::shared_ptr<rpc::AuthRateLimiter> auth_rate_limiter;
    // Where the node runs, apart from client traffic; none: on the main runtime.
    Runtime* control_runtime = nullptr;
    // A request a peer forwarded, served as a client's; throws once the daemon has gone.
    ServeRequest serve_request;
    // Puts the node behind the daemon's cluster link (and the sessions' link).
    InstallNode install_node;
    // The daemon, held while what the domains' peer servers reach is in use; none once it has gone.
    HoldDaemon hold_daemon;
    // What the daemon may hold for others, its peers' share among it.
    std::shared_ptr<DaemonMemory> memory;
};

}  // namespace velk::cluster
