#pragma once
// What request routing needs of this node's cluster membership: this node's id, the connected
// peers, the leader, and a forwarded request to one node. The cluster node implements it; a
// daemon that is not clustered runs with StandaloneClusterLink.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/uuid.hpp"

namespace velk {

namespace wire {
class StateMutation;
struct NodeMetricsSummary;
struct Project;
}

// How long a forwarded request waits for the serving node's answer.
inline constexpr std::chrono::seconds kForwardTimeout{30};

class ClusterLink {
public:
    virtual ~ClusterLink() = default;

    // False on a daemon that is not part of a cluster.
    virtual bool is_clustered() const = 0;
    // This node's id in the cluster; absent when not clustered.
    virtual std::optional<Uuid> own_node_id() const = 0;
    virtual std::optional<Uuid> leader_id() const = 0;
    virtual std::vector<Uuid> connected_peers() const = 0;
    // Every member this node has been linked to since it started, connected now or not.
    virtual std::vector<Uuid> known_members() const { return connected_peers(); }

    // Sends the JSON text of a ClientMessage to `target` as a forwarded request and yields the
    // answer's payload (the JSON array of the serving node's replies). Throws velk::Error with
    // the cause ("peer disconnected before responding", "forwarded request to peer timed out
    // after 30s", or why the peer cannot be reached).
    virtual boost::asio::awaitable<std::string> forward_request(Uuid target, std::string payload,
                                                                std::chrono::milliseconds timeout) = 0;

    // Applies a change made on this node to the replicated state and gossips it to every peer.
    // Outside a cluster nothing is recorded.
    virtual boost::asio::awaitable<void> apply_and_gossip_mutation(wire::StateMutation mutation);
    // Whether this daemon keeps a replicated state, which then decides every record: the local
    // registries and the database take what it settled on, never a change as it came.
    virtual bool keeps_replicated_state() const { return false; }
    // The project as the replicated state holds it now; nothing when it holds none.
    virtual std::optional<wire::Project> replicated_project(const Uuid& id) const;

    // This node's newest host metrics, and the version of its co-located command-line tool, for
    // every connected peer (lossy: a peer with a full queue misses one). Outside a cluster
    // nothing is sent.
    virtual boost::asio::awaitable<void> announce_node_metrics(wire::NodeMetricsSummary metrics);
    virtual boost::asio::awaitable<void> announce_cli_version(std::string version);
};

class StandaloneClusterLink final : public ClusterLink {
public:
    bool is_clustered() const override { return false; }
    std::optional<Uuid> own_node_id() const override { return std::nullopt; }
    std::optional<Uuid> leader_id() const override { return std::nullopt; }
    std::vector<Uuid> connected_peers() const override { return {}; }
    boost::asio::awaitable<std::string> forward_request(Uuid target, std::string payload,
                                                        std::chrono::milliseconds timeout) override;
};

}  // namespace velk
