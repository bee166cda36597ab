#include "daemon/cluster/admin/adopt_node.hpp"

#include <algorithm>
#include <set>

#include "daemon/cluster/admin/admin_node.hpp"
#include "daemon/cluster/admin/adoption_probe.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/cluster/state/cluster_settings.hpp"
#include "daemon/cluster/state/peer_identities.hpp"
#include "daemon/cluster/state/removal_mark_store.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/host/local_addrs.hpp"
#include "daemon/rpc/audit.hpp"
#include "daemon/rpc/client_endpoint.hpp"

namespace velk::cluster::admin {

namespace asio = boost::asio;

namespace {

constexpr const char* kNoAddress =
    "Cannot adopt: no advertise address configured and auto-detection found no usable IP. Set an advertise address "
    "in cluster config or provide one in the Adopt dialog.";

wire::server_message::ClusterActionAck answer(bool ok, std::string message) {
    return action_ack("adopt_node", ok, std::move(message));
}

std::string choose_advertise(const AdminNeeds& state, const wire::client_message::AdoptNode& req) {
    if (req.our_advertise_address) return *req.our_advertise_address;
    auto config = state.config->get();
    if (config->cluster && !config->cluster->advertise_addresses.empty())
        return config->cluster->advertise_addresses.front();
    const std::uint16_t port = config->cluster ? config->cluster->peer_port : kDefaultPeerPort;
    for (const auto& addr : state.own.local_addresses->get())
        if (addr != "::1" && addr != "127.0.0.1" && addr != "localhost") return addr + ":" + std::to_string(port);
    return {};
}

// The peer port there is dialled as the adoption proved the remote: over TLS with the
// certificate it showed (the confirmed one alone, when the operator gave its fingerprint).
// Without a running node, the next one finds it and the confirmed certificate in the database.
asio::awaitable<void> keep_adoption_tls(Lasting<const AdminNeeds> state, std::shared_ptr<ClusterNode> node,
                                        std::string remote_address, ProbeSuccess probe, MemberCertificates confirmed) {
    if (node) {
        node->remember_adopted_tls(remote_address, probe.tls, probe.pinned);
        co_return;
    }
    if (!state->database) co_return;
    const auto config = state->config->get();
    const auto own = config->cluster ? config->cluster->node_id : std::nullopt;
    auto remember = [db = state->database, remote_address, tls = probe.tls, pinned = probe.pinned, confirmed, own] {
        try {
            remember_adopted_tls(*db, remote_address, tls, pinned);
            if (own && !confirmed.empty())
                take_member_certificates(*db, confirmed, CertificatesFrom::operator_word, *own);
        } catch (const std::exception& e) {
            log::warn(kAdminTarget, "adopt_node: failed to keep what the adoption learnt of the peer's TLS",
                      {{"addr", remote_address}, {"error", e.what()}});
        }
    };
    co_await run_blocking(std::move(remember));
}

}  // namespace

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::AdoptNode>> adopt_node(
    std::shared_ptr<AdminNeeds> state, wire::client_message::AdoptNode req) {
    log::info(kAdminTarget, "adopt_node: adopting remote node",
              {{"remote_ip", req.remote_ip}, {"remote_port", req.remote_port}});
    rpc::write_audit_event(audit_log(*state), "cluster_node_adopted", std::nullopt, req.remote_ip);
    const std::string advertise = choose_advertise(*state, req);
    if (advertise.empty()) co_return answer(false, kNoAddress);

    ProbeInput input;
    input.remote_ip = req.remote_ip;
    input.remote_port = req.remote_port;
    input.auth_credential = req.auth_credential;
    input.our_peers = req.our_peers;
    input.cluster_token = req.cluster_token;
    input.advertise_address = advertise;
    input.display_name = req.display_name;
    input.tls_fingerprint = req.tls_fingerprint;
    input.allow_plain_ws = req.allow_plain_ws;
    auto outcome = co_await adoption_probe(state, std::move(input));
    if (const auto* failure = std::get_if<std::string>(&outcome)) {
        log::warn(kAdminTarget, "adopt_node: adoption failed", {{"remote_ip", req.remote_ip}, {"error", *failure}});
        co_return answer(false, *failure);
    }
    const auto probe = std::get<ProbeSuccess>(outcome);

    std::vector<std::string> new_peers = req.our_peers;
    const std::string remote_address = req.remote_ip + ":" + std::to_string(probe.remote_peer_port);
    if (std::find(new_peers.begin(), new_peers.end(), remote_address) == new_peers.end())
        new_peers.push_back(remote_address);
    std::set<std::string> own_hosts;
    for (const auto& addr : state->own.local_addresses->get()) own_hosts.insert(addr);
    {
        auto config = state->config->get();
        if (config->cluster)
            for (const auto& addr : config->cluster->advertise_addresses) own_hosts.insert(address_host(addr));
    }
    if (req.our_advertise_address && !req.our_advertise_address->empty())
        own_hosts.insert(address_host(*req.our_advertise_address));
    std::erase_if(new_peers, [&](const std::string& p) { return own_hosts.contains(address_host(p)); });

    auto node = running_node(*state);
    // A node removed before may be the one adopted now, or come back with it.
    if (node) {
        node->clear_removed();
        if (state->database) {
            auto readmit = [db = state->database] {
                try {
                    db_clear_removed_members(*db);
                } catch (const std::exception& e) {
                    log::warn(kAdminTarget, "failed to readmit removed members", {{"error", e.what()}});
                }
            };
            co_await run_blocking(std::move(readmit));
        }
    }
    // The certificate the operator confirmed is the member's: handed on to the other members, who
    // then trust it as this node does.
    MemberCertificates confirmed;
    if (!probe.pinned.empty() && probe.remote_node_id) confirmed[*probe.remote_node_id] = probe.pinned;
    if (node) node->take_member_certificates(confirmed, CertificatesFrom::operator_word);
    // Plain chosen for a remote that is not on this machine: plain peer links are the operator's
    // choice for this cluster from now on.
    const bool plain_chosen = !probe.tls && req.allow_plain_ws && !is_loopback_host(req.remote_ip);
    std::optional<wire::PeerMessage> sync;
    std::function<void(DaemonConfig&)> change = [&](DaemonConfig& c) {
        if (!c.cluster) c.cluster = ClusterSection{};
        c.cluster->cluster_token = probe.shared_token;
        c.cluster->peers = new_peers;
        if (plain_chosen) c.cluster->plain_peer_links = true;
        if (req.our_advertise_address && !req.our_advertise_address->empty())
            c.cluster->advertise_addresses = {*req.our_advertise_address};
        sync = build_cluster_settings(*c.cluster, c.cluster->peers, c,
                                      node ? node->certificates_to_share() : MemberCertificates{});
    };
    auto error = co_await change_config(state->config, std::move(change));
    if (!error.empty()) co_return answer(false, "Remote adopted but failed to save local config: " + error);

    co_await keep_adoption_tls(*state, node, remote_address, probe, confirmed);

    if (!node) {
        co_await restart_after(state->stop, state->tasks, std::chrono::milliseconds(300));
        co_return answer(true, "Remote node adopted and cluster initialized. Both daemons will restart.");
    }
    // The running node takes the shared token at once: a node that had none admits the new peer.
    if (node->cluster_token() != probe.shared_token) node->set_cluster_token(probe.shared_token);
    for (const auto& addr : new_peers)
        if (!node->is_peer_address_connected(addr)) node->add_peer_address(addr);
    node->broadcast(*sync);
    co_return answer(true, "Remote node adopted and added to cluster.");
}

}  // namespace velk::cluster::admin
