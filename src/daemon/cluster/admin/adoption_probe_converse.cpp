// What the adoption probe says to the remote once a WebSocket is open, over either stream type.
#include <algorithm>
#include <set>

#include "daemon/cluster/admin/admin_node.hpp"
#include "daemon/cluster/admin/adoption_probe_socket.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/cluster/state/cluster_settings.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/log.hpp"
#include "wire/messages.hpp"

namespace velk::cluster::admin::probe_detail {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

namespace {

constexpr auto kAuthLimit = 30s;
constexpr auto kReplyLimit = 50s;
constexpr std::uint16_t kDefaultRemotePeerPort = 9179;

std::optional<wire::ServerMessage> decode(const std::string& text) {
    if (text.empty()) return std::nullopt;
    try {
        return wire::deserialize_server_message(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The first reply of type T that `wanted` takes; nothing once the remote sends no more text or
// the time is up.
template <typename T, typename Wanted>
asio::awaitable<std::optional<T>> first_reply(Lasting<ProbeSocket> ws, Wanted wanted) {
    const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
    for (;;) {
        auto [kind, text] = co_await ws->read_frame(deadline);
        if (kind != Read::text) co_return std::nullopt;
        auto message = decode(text);
        if (!message) continue;
        if (const auto* reply = message->template get_if<T>(); reply && wanted(*reply)) co_return *reply;
    }
}

// Authenticates with the remote: the cluster token it answers with, if any.
asio::awaitable<std::optional<std::string>> authenticate(Lasting<ProbeSocket> ws, ProbeInput in) {
    cm::Auth auth;
    auth.token = in.auth_credential;
    auth.prefer_leader = false;
    std::string request = wire::serialize_client_message(wire::ClientMessage(std::move(auth)));
    co_await ws->send_text(std::move(request), "failed to send auth: ");
    const auto deadline = std::chrono::steady_clock::now() + kAuthLimit;
    for (;;) {
        auto [kind, text] = co_await ws->read_frame(deadline);
        if (kind == Read::closed) throw Failure{"connection closed before auth result"};
        if (kind == Read::timed_out) throw Failure{"timed out waiting for auth result"};
        if (kind == Read::error) throw Failure{"websocket error: " + text};
        if (text.empty()) continue;
        wire::ServerMessage message;
        try {
            message = wire::deserialize_server_message(text);
        } catch (const std::exception& e) {
            throw Failure{std::string("invalid server message: ") + e.what()};
        }
        const auto* result = message.get_if<sm::AuthResult>();
        if (!result) continue;
        if (!result->success) throw Failure{"authentication failed: " + result->message.value_or("unknown")};
        co_return result->cluster_token;
    }
}

// What the remote's cluster configuration says of it in time: its peer port (the default when it
// says nothing) and its node id.
struct RemoteIdentity {
    std::uint16_t peer_port = kDefaultRemotePeerPort;
    std::optional<Uuid> node_id;
};

asio::awaitable<RemoteIdentity> remote_identity(Lasting<ProbeSocket> ws) {
    std::string request =
        wire::serialize_client_message(wire::ClientMessage(wire::ClientMessage::Kind::GetClusterConfig));
    co_await ws->send_text(std::move(request), "failed to send GetClusterConfig: ");
    const auto config = co_await first_reply<sm::ClusterConfig>(ws, [](const sm::ClusterConfig&) { return true; });
    RemoteIdentity out;
    if (!config) co_return out;
    out.peer_port = config->peer_port;
    if (auto id = Uuid::try_parse(config->node_id); id && !id->is_nil()) out.node_id = *id;
    co_return out;
}

// Refuses a remote linked to peers that are none of ours: a member of this cluster adopted again
// (its certificate renewed, say) is linked to this cluster's own, and this node among them.
void refuse_other_cluster(const sm::ClusterStatus& status, const ProbeInput& in, const std::set<Uuid>& members) {
    std::size_t connected = 0;
    std::size_t others = 0;
    const std::set<std::string> ours(in.our_peers.begin(), in.our_peers.end());
    for (const auto& peer : status.cluster.peers) {
        if (!peer.connected) continue;
        ++connected;
        if (!ours.contains(peer.peer_address) && !members.contains(peer.id)) ++others;
    }
    if (others > 0 && others == connected)
        throw Failure{"Remote node is in an active cluster with " + std::to_string(others) +
                      " connected peer(s) that are not members of this cluster. Remove them from their "
                      "cluster first."};
}

// Whether the remote is linked to a cluster of its own; a remote that does not say goes on.
asio::awaitable<void> check_remote_cluster(Lasting<ProbeSocket> ws, ProbeInput in, std::string remote,
                                           std::set<Uuid> members) {
    std::string request = wire::serialize_client_message(wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus));
    co_await ws->send_text(std::move(request), "failed to send ClusterStatus: ");
    const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
    std::optional<wire::ServerMessage> reply;
    std::string error;
    for (;;) {
        auto [kind, text] = co_await ws->read_frame(deadline);
        if (kind == Read::timed_out) {
            log::warn(kAdminTarget, "adoption probe timed out - continuing with adoption", {{"remote", remote}});
            break;
        }
        if (kind == Read::closed) {
            error = "connection closed before ClusterStatus response";
            break;
        }
        if (kind == Read::error) {
            error = "websocket error: " + text;
            break;
        }
        if ((reply = decode(text))) break;
    }
    if (!error.empty()) log::warn(kAdminTarget, "adoption probe failed - continuing with adoption", {{"error", error}});
    if (!reply) co_return;
    const auto* status = reply->get_if<sm::ClusterStatus>();
    if (!status) {
        log::debug(kAdminTarget, "adoption probe: got unexpected response from remote, continuing");
        co_return;
    }
    refuse_other_cluster(*status, in, members);
}

// Who this node counts as its cluster: itself and the members it is or was linked with.
std::set<Uuid> own_members(const AdminNeeds& state) {
    std::set<Uuid> out;
    auto node = running_node(state);
    if (!node) return out;
    out.insert(node->node_id());
    for (const auto& member : node->known_members()) out.insert(member);
    for (const auto& view : node->departed_peer_views()) out.insert(view.node_id);
    auto config = state.config->get();
    if (config->cluster)
        for (const auto& entry : config->cluster->peer_nodes)
            if (entry.node_id) out.insert(*entry.node_id);
    return out;
}

// The token both daemons are to share: a running node's own; else the one asked for, ours, the
// remote's, or a new one, in that order.
std::string shared_token(const DaemonConfig& config, bool node_runs, const ProbeInput& in,
                         const std::optional<std::string>& remote_token) {
    const std::string configured = config.cluster ? config.cluster->cluster_token : std::string();
    std::string shared;
    if (node_runs) {
        shared = configured;
    } else {
        if (in.cluster_token && !in.cluster_token->empty())
            shared = *in.cluster_token;
        else if (!configured.empty())
            shared = configured;
        else if (remote_token && !remote_token->empty())
            shared = *remote_token;
    }
    if (shared.empty()) shared = Uuid::new_v4().to_string();
    return shared;
}

// The remote's cluster settings: the shared token, our members but the remote itself, and the
// certificates of the members it is to trust. The remote restarts only where it must to join.
cm::InitCluster init_cluster(const DaemonConfig& config, const ProbeInput& in, std::string shared,
                             std::uint16_t remote_peer_port, MemberCertificates certificates) {
    const std::uint16_t own_peer_port = config.cluster ? config.cluster->peer_port : kDefaultRemotePeerPort;
    std::vector<std::string> peers;
    if (!in.advertise_address.empty())
        peers.push_back(address_host(in.advertise_address) + ":" + std::to_string(own_peer_port));
    for (const auto& p : in.our_peers)
        if (std::find(peers.begin(), peers.end(), p) == peers.end()) peers.push_back(p);
    // The remote's own peer port aside: this node may share its host, on a port of its own.
    const std::string remote_peer = in.remote_ip + ":" + std::to_string(remote_peer_port);
    std::erase_if(peers, [&](const std::string& p) { return p == remote_peer; });
    cm::InitCluster init;
    init.cluster_token = std::move(shared);
    init.peers = std::move(peers);
    init.restart = true;
    init.member_certificates = std::move(certificates);
    init.display_name = in.display_name;
    if (in.remote_ip != "::1" && in.remote_ip != "127.0.0.1" && in.remote_ip != "localhost")
        init.advertise_address = in.remote_ip + ":" + std::to_string(remote_peer_port);
    return init;
}

}  // namespace

asio::awaitable<ProbeSuccess> converse(Lasting<ProbeSocket> ws, std::shared_ptr<AdminNeeds> state, ProbeInput in) {
    const std::string remote = in.remote_ip + ":" + std::to_string(in.remote_port);
    const std::optional<std::string> remote_token = co_await authenticate(ws, in);
    const RemoteIdentity identity = co_await remote_identity(ws);
    const std::uint16_t peer_port = identity.peer_port;
    co_await check_remote_cluster(ws, in, remote, own_members(*state));
    auto certificates = co_await certificates_to_hand_on(state);
    auto config = state->config->get();
    std::string shared = shared_token(*config, running_node(*state) != nullptr, in, remote_token);
    cm::InitCluster init = init_cluster(*config, in, shared, peer_port, std::move(certificates));
    std::string request = wire::serialize_client_message(wire::ClientMessage(std::move(init)));
    co_await ws->send_text(std::move(request), "failed to send InitCluster: ");
    // Read until the remote acknowledges the settings, stops sending, or the time is up.
    co_await first_reply<sm::ClusterActionAck>(ws, [](const sm::ClusterActionAck& ack) { return ack.ok; });
    ProbeSuccess success;
    success.remote_peer_port = peer_port;
    success.remote_node_id = identity.node_id;
    success.shared_token = std::move(shared);
    co_return success;
}

}  // namespace velk::cluster::admin::probe_detail
