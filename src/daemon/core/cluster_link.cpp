#include "daemon/core/cluster_link.hpp"

#include "util/error.hpp"
#include "wire/cluster.hpp"
#include "wire/project.hpp"
#include "wire/session.hpp"
#include "wire/state_mutation.hpp"

namespace velk {

namespace asio = boost::asio;

asio::awaitable<std::string> ClusterLink::forward_request(Uuid, std::string, std::chrono::milliseconds) {
    throw Error("not in a cluster - cannot target another node");
    co_return std::string{};
}

std::optional<std::string> ClusterLink::peer_default_session_user(const Uuid& peer) const {
    throw Error("not in a cluster - node " + peer.to_string() + " is not linked");
}

asio::awaitable<void> ClusterLink::apply_and_gossip_mutation(wire::StateMutation) { co_return; }
asio::awaitable<wire::StateMutation> ClusterLink::apply_local_mutation(wire::StateMutation m) { co_return m; }
asio::awaitable<void> ClusterLink::gossip_mutation(wire::StateMutation m) {
    co_await apply_and_gossip_mutation(std::move(m));
}
std::optional<wire::Project> ClusterLink::replicated_project(const Uuid&) const { return std::nullopt; }
std::optional<wire::Team> ClusterLink::replicated_team(const Uuid&) const { return std::nullopt; }
std::optional<wire::StateMutation> ClusterLink::settled(const wire::StateMutation&) const { return std::nullopt; }
asio::awaitable<std::optional<wire::SessionSnapshot>> ClusterLink::state_session_snapshot(Uuid) {
    co_return std::nullopt;
}
asio::awaitable<SessionOwner> ClusterLink::state_session_owner(Uuid) { co_return SessionOwner{}; }
void ClusterLink::merge_cluster_sessions(const std::vector<Uuid>& listed, std::vector<std::optional<Uuid>>& owners,
                                         std::vector<wire::SessionInfo>&) const {
    owners.assign(listed.size(), std::nullopt);
}
asio::awaitable<void> ClusterLink::prune_session(Uuid) { co_return; }
Uuid ClusterLink::subscribe_remote_output(Uuid owner, Uuid, std::optional<std::uint64_t>, OutputSink) {
    throw PeerNotConnected(owner);
}
asio::awaitable<bool> ClusterLink::remote_output_started(Uuid) { co_return false; }
asio::awaitable<PeerAck> ClusterLink::ask_peer(Uuid, wire::PeerMessage, PeerAsk) {
    throw Error("not in a cluster");
    co_return PeerAck{};
}

}  // namespace velk
