#include "daemon/cluster/admin/adopt_node.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <set>

#include "daemon/cluster/admin/admin_node.hpp"
#include "daemon/cluster/admin/adoption_probe.hpp"
#include "daemon/cluster/admin/node_settings.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/cluster/own_metadata.hpp"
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

// How long an adoption into a running cluster waits for the adopted node's link: its restart and
// first dials take a few seconds.
constexpr std::chrono::seconds kLinkWait{60};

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
    // A daemon bound to one address has its peer port there alone.
    if (auto bound = bound_host(*config)) return *bound + ":" + std::to_string(port);
    for (const auto& addr : state.own.local_addresses->get())
        if (addr != "::1" && addr != "127.0.0.1" && addr != "localhost") return addr + ":" + std::to_string(port);
    return {};
}

// The peer port there is dialled as the adoption proved the remote: over TLS with the
// certificate it showed (the confirmed one alone, when the operator gave its fingerprint).
// Without a running node, the next one finds it and the confirmed certificate in the database.
asio::awaitable<void> keep_adoption_tls(AdminNeeds state, std::shared_ptr<ClusterNode> node, std::string remote_address,
                                        ProbeSuccess probe) {
    if (node) {
        node->remember_adopted_tls(remote_address, probe.tls, probe.pinned);
        if (probe.remote_node_id && !probe.presented.empty())
            node->trust().confirm(*probe.remote_node_id, probe.presented);
        co_return;
    }
    if (!state.database) co_return;
    auto remember = [db = state.database, remote_address, probe] {
        try {
            remember_adopted_tls(*db, remote_address, probe.tls, probe.pinned);
            if (probe.remote_node_id && !probe.presented.empty())
                confirm_member_certificate(*db, *probe.remote_node_id, probe.presented);
        } catch (const std::exception& e) {
            log::warn(kAdminTarget, "adopt_node: failed to keep what the adoption learnt of the peer's TLS",
                      {{"addr", remote_address}, {"error", e.what()}});
        }
    };
    co_await run_blocking(std::move(remember));
}

asio::awaitable<bool> linked_within(std::shared_ptr<ClusterNode> node, Uuid member, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!node->is_connected(member)) {
        if (node->stopped() || std::chrono::steady_clock::now() >= until) co_return false;
        timer.expires_after(std::chrono::milliseconds(100));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

// The addresses the adopter keeps dialling: what the request names and the remote's peer port,
// less those of this node itself (its own host with its own peer port; another daemon of this
// host on a port of its own is a member like any other).
std::vector<std::string> peers_after_adoption(const AdminNeeds& state, const wire::client_message::AdoptNode& req,
                                              const std::string& remote_address) {
    std::vector<std::string> peers = req.our_peers;
    if (std::find(peers.begin(), peers.end(), remote_address) == peers.end()) peers.push_back(remote_address);
    std::set<std::string> own_hosts;
    for (const auto& addr : state.own.local_addresses->get()) own_hosts.insert(addr);
    auto config = state.config->get();
    const std::uint16_t own_port = config->cluster ? config->cluster->peer_port : kDefaultPeerPort;
    if (config->cluster)
        for (const auto& addr : config->cluster->advertise_addresses) own_hosts.insert(address_host(addr));
    if (auto bound = bound_host(*config)) own_hosts.insert(*bound);
    if (req.our_advertise_address && !req.our_advertise_address->empty())
        own_hosts.insert(address_host(*req.our_advertise_address));
    std::erase_if(peers, [&](const std::string& p) {
        const std::string host = address_host(p);
        const std::string bare = host.size() >= 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
        const bool own_host = own_hosts.contains(host) || own_hosts.contains(bare);
        return own_host && p.size() > host.size() && p.substr(host.size() + 1) == std::to_string(own_port);
    });
    return peers;
}

// A member removed before comes back with its adoption: refused no more, here or (told by this
// node's settings) by the other members, its adoption the latest word on it.
asio::awaitable<void> readmit_adopted(std::shared_ptr<AdminNeeds> state, std::shared_ptr<ClusterNode> node, Uuid member,
                                      std::optional<std::string> sha256) {
    co_await readmit_member(state, node, member);
    node->member_changes().adopted_here(member, std::move(sha256), now_utc());
    node->keep_member_changes();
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

    const std::string remote_address = req.remote_ip + ":" + std::to_string(probe.remote_peer_port);
    const std::vector<std::string> new_peers = peers_after_adoption(*state, req, remote_address);

    auto node = running_node(*state);
    if (node && probe.remote_node_id) {
        std::optional<std::string> sha256;
        if (!probe.presented.empty()) sha256 = probe.presented;
        co_await readmit_adopted(state, node, *probe.remote_node_id, std::move(sha256));
    }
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
        sync = build_cluster_settings(*c.cluster, c.cluster->peers, c, node ? node->members_word() : MembersWord{});
    };
    auto error = co_await change_config(state->config, std::move(change));
    if (!error.empty()) co_return answer(false, "Remote adopted but failed to save local config: " + error);

    co_await keep_adoption_tls(*state, node, remote_address, probe);

    if (!node) {
        co_await restart_after(state->stop, state->tasks, std::chrono::milliseconds(300));
        co_return answer(true, "Remote node adopted and cluster initialized. Both daemons will restart.");
    }
    // The running node takes the shared token at once: a node that had none admits the new peer.
    if (node->cluster_token() != probe.shared_token) node->set_cluster_token(probe.shared_token);
    for (const auto& addr : new_peers)
        if (!node->is_peer_address_connected(addr)) node->add_peer_address(addr);
    node->broadcast(*sync);
    if (!probe.remote_node_id) co_return answer(true, "Remote node adopted and added to cluster.");
    // Acknowledged once it is linked: an adoption that leaves it out says so.
    const bool linked = co_await linked_within(node, *probe.remote_node_id, kLinkWait);
    if (!linked) {
        std::string why = "Remote node was initialized but did not link with this node within " +
                          std::to_string(kLinkWait.count()) + " s (its peer port at " + remote_address + ")";
        if (auto failure = node->last_dial_failure(remote_address))
            why += ": the last dial there failed: " + *failure;
        else
            why += ": check that each reaches the other's peer port";
        log::warn(kAdminTarget, "adopt_node: adopted node did not link",
                  {{"peer", probe.remote_node_id->to_string()}, {"addr", remote_address}});
        co_return answer(false, why);
    }
    co_return answer(true, "Remote node adopted and added to cluster.");
}

}  // namespace velk::cluster::admin
