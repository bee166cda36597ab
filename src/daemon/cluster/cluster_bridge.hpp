#pragma once
// The daemon side of the cluster node: what a peer's change, snapshot, forwarded request or
// output subscription means for this daemon's records, sessions and handlers, and the seams
// (ClusterLink) through which the daemon reaches the node.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "daemon/cluster/cluster_needs.hpp"
#include "daemon/cluster/node_hooks.hpp"
#include "daemon/cluster/node_start_parts.hpp"
#include "daemon/cluster/parts/node_host.hpp"
#include "daemon/sessions/peer_session_ownership.hpp"

namespace velk {
struct DaemonContext;
class TaskScope;
}  // namespace velk

namespace velk::cluster {

class ClusterNode;

class ClusterBridge final : public NodeHost {
public:
    // `tasks`: the cluster module's, where what a peer's news starts runs until the module stops.
    // The daemon's tables are held weakly: the daemon holds them, and what they hold may reach
    // the node.
    ClusterBridge(const NodeStartParts& daemon, NodeHooks::Leave leave_for_readoption, NeedsOf<ClusterNeeds> needs,
                  std::shared_ptr<TaskScope> tasks)
        : replicated_records_(daemon.replicated_records),
          peer_servers_(daemon.peer_servers),
          serve_request_(daemon.serve_request),
          hold_daemon_(daemon.hold_daemon),
          leave_for_readoption_(std::move(leave_for_readoption)),
          needs_(needs),
          tasks_(std::move(tasks)) {}
    void set_node(std::weak_ptr<ClusterNode> node) { node_ = std::move(node); }
    // Whether every kind of local record made it into the replicated state at start-up; until
    // then no snapshot deletes a local row as stale.
    void set_seed_complete(bool complete) { seed_complete_ = complete; }
    // Where clients reach this node, fixed for the run; announced in every hello.
    void set_advertise_address(std::string address) { advertise_address_ = std::move(address); }

    boost::asio::awaitable<void> replicated_change(wire::StateMutation change) override;
    boost::asio::awaitable<void> forwarded_mutation(Uuid from, wire::StateMutation change) override;
    boost::asio::awaitable<void> snapshot_applied(SnapshotReport report) override;
    boost::asio::awaitable<std::string> serve_forwarded_request(Uuid from, std::string payload) override;
    boost::asio::awaitable<std::optional<AnswerBytes>> answer_bytes(std::string payload) override;
    boost::asio::awaitable<void> stream_session_output(Uuid session_id, std::optional<std::uint64_t> from_seq,
                                                       OutputRelay sink) override;
    boost::asio::awaitable<void> peer_pty_input(Uuid session_id, std::string data, std::string connection_id) override;
    wire::NodeMetadata metadata() override;
    boost::asio::awaitable<wire::NodeMetadata> hello_metadata() override;
    void membership_changed() override;
    void peer_connected(const Uuid& peer, const wire::NodeMetadata& metadata,
                        const std::optional<std::string>& dial_addr) override;
    void peer_metadata_changed() override;
    std::shared_ptr<const void> daemon_held() const override;
    boost::asio::awaitable<void> sessions_announced(Uuid from, std::vector<Uuid> listed,
                                                    std::vector<Uuid> held) override;
    void all_peers_rejected_token() override;

private:
    boost::asio::awaitable<void> restore_sessions(ClusterNeeds needs, SnapshotReport report);

    std::weak_ptr<const ReplicatedRecords> replicated_records_;
    std::weak_ptr<const PeerServers> peer_servers_;
    NodeStartParts::ServeRequest serve_request_;
    NodeStartParts::HoldDaemon hold_daemon_;
    NodeHooks::Leave leave_for_readoption_;
    NeedsOf<ClusterNeeds> needs_;
    std::shared_ptr<TaskScope> tasks_;
    std::weak_ptr<ClusterNode> node_;
    std::atomic<bool> seed_complete_{false};
    std::optional<std::string> advertise_address_;
    const std::shared_ptr<sessions::PhantomMisses> phantom_misses_ = sessions::make_phantom_misses();
};

// Installs the node behind the daemon's seams: DaemonContext::cluster, and the link this node's
// sessions travel on (none on a daemon without sessions).
void install_cluster_seams(DaemonContext& state, std::shared_ptr<ClusterNode> node,
                           sessions::SessionOwnership* sessions);
// At the stop: the sessions let go of the node.
void remove_cluster_seams(sessions::SessionOwnership* sessions);
// Once everything that reads it has ended: DaemonContext::cluster is a standalone link again, so
// the state, which may outlive the run, no longer holds the node. Kept while the node still runs
// tasks.
void retire_cluster_link(DaemonContext& state);
// The node installed behind `state`'s seams; nothing on a daemon that runs no cluster node.
std::shared_ptr<ClusterNode> installed_cluster_node(const DaemonContext& daemon);
std::shared_ptr<ClusterNode> installed_cluster_node(const std::shared_ptr<ClusterLink>& link);

}  // namespace velk::cluster
