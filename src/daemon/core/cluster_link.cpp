#include "daemon/core/cluster_link.hpp"

#include "util/error.hpp"
#include "wire/state_mutation.hpp"

namespace velk {

boost::asio::awaitable<std::string> StandaloneClusterLink::forward_request(Uuid, std::string,
                                                                           std::chrono::milliseconds) {
    throw Error("not in a cluster - cannot target another node");
    co_return std::string{};
}

boost::asio::awaitable<void> ClusterLink::apply_and_gossip_mutation(wire::StateMutation) { co_return; }

}  // namespace velk
