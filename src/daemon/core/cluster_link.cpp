#include "daemon/core/cluster_link.hpp"

#include "util/error.hpp"
#include "wire/state_mutation.hpp"
#include "wire/cluster.hpp"
#include "wire/project.hpp"

namespace velk {

boost::asio::awaitable<std::string> StandaloneClusterLink::forward_request(Uuid, std::string,
                                                                           std::chrono::milliseconds) {
    throw Error("not in a cluster - cannot target another node");
    co_return std::string{};
}

boost::asio::awaitable<void> ClusterLink::apply_and_gossip_mutation(wire::StateMutation) { co_return; }
std::optional<wire::Project> ClusterLink::replicated_project(const Uuid&) const { return std::nullopt; }
boost::asio::awaitable<void> ClusterLink::announce_node_metrics(wire::NodeMetricsSummary) { co_return; }
boost::asio::awaitable<void> ClusterLink::announce_cli_version(std::string) { co_return; }

}  // namespace velk
