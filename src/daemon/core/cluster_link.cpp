/*
 * Default bodies of the link's virtuals: asking another member for something throws, while
 * replicated-state changes complete without effect, so a local change goes through with no
 * cluster.
 */
#include "daemon/core/cluster_link.hpp"

#include "util/error.hpp"
#include "wire/cluster.hpp"
#include "wire/state_mutation.hpp"

namespace velk {

namespace asio = boost::asio;

asio::awaitable<std::string> ClusterLink::forward_request(Uuid, std::string, std::chrono::milliseconds) {
    throw Error("not in a cluster - cannot target another node");
    // Never reached, but it makes this function a coroutine: the error surfaces when the result is
    // awaited, not at the call.
    co_return std::string{};
}

asio::awaitable<void> ClusterLink::apply_and_gossip_mutation(wire::StateMutation) { co_return; }
asio::awaitable<wire::StateMutation> ClusterLink::apply_local_mutation(wire::StateMutation m) { co_return m; }
asio::awaitable<void> ClusterLink::gossip_mutation(wire::StateMutation m) {
    co_await apply_and_gossip_mutation(std::move(m));
}
std::optional<wire::StateMutation> ClusterLink::settled(const wire::StateMutation&) const { return std::nullopt; }
asio::awaitable<PeerAck> ClusterLink::ask_peer(Uuid, wire::PeerMessage, PeerAsk) {
    throw Error("not in a cluster");
    co_return PeerAck{};
}

}  // namespace velk
