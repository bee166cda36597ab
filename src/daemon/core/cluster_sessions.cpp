/*
 * Finds the session view behind a link by a runtime cast and supplies the answers for a link
 * without one: state lookups come back empty, while reaching for a member's output or account
 * throws.
 */
#include "daemon/core/cluster_sessions.hpp"

#include "daemon/core/cluster_link.hpp"
#include "util/error.hpp"
#include "wire/session.hpp"

namespace velk {

namespace asio = boost::asio;

namespace {

// Outside a cluster: it holds nothing, so one serves every link that keeps no view.
ClusterSessions& standalone() {
    static ClusterSessions view;
    return view;
}

}  // namespace

asio::awaitable<std::optional<wire::SessionSnapshot>> ClusterSessions::state_session_snapshot(Uuid) {
    co_return std::nullopt;
}
// The kind stays unknown, which is distinct from no_owner.
asio::awaitable<SessionOwner> ClusterSessions::state_session_owner(Uuid) { co_return SessionOwner{}; }
void ClusterSessions::merge_cluster_sessions(const std::vector<Uuid>& listed, std::vector<std::optional<Uuid>>& owners,
                                             std::vector<wire::SessionInfo>&) const {
    // Keeps owners[i] paired with listed[i]: three ids give three empty owners, whatever the
    // vector held before.
    owners.assign(listed.size(), std::nullopt);
}
asio::awaitable<void> ClusterSessions::prune_session(Uuid) { co_return; }
Uuid ClusterSessions::subscribe_remote_output(Uuid owner, Uuid, std::optional<std::uint64_t>, OutputSink) {
    throw PeerNotConnected(owner);
}
asio::awaitable<bool> ClusterSessions::remote_output_started(Uuid) { co_return false; }
std::optional<std::string> ClusterSessions::peer_default_session_user(const Uuid& peer) const {
    throw Error("not in a cluster - node " + peer.to_string() + " is not linked");
}

ClusterSessions& cluster_sessions(ClusterLink& link) {
    // A cross-cast between unrelated bases: it succeeds only if the link's concrete class also
    // derives from ClusterSessions, so a StandaloneClusterLink gives null.
    auto* own = dynamic_cast<ClusterSessions*>(&link);
    return own ? *own : standalone();
}

const ClusterSessions& cluster_sessions(const ClusterLink& link) {
    const auto* own = dynamic_cast<const ClusterSessions*>(&link);
    return own ? *own : standalone();
}

}  // namespace velk
