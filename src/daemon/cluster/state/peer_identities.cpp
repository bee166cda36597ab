#include "daemon/cluster/state/peer_identities.hpp"

#include <algorithm>
#include <iterator>

#include "daemon/cluster/parts/reconnect_backoff.hpp"
#include "daemon/cluster/state/cluster_settings.hpp"
#include "daemon/config/daemon_config.hpp"

namespace velk::cluster {

namespace {

bool holds(const PeerEntry& entry, const std::string& address) {
    return std::find(entry.addresses.begin(), entry.addresses.end(), address) != entry.addresses.end();
}

}  // namespace

bool record_peer_identity(ClusterSection& section, const Uuid& node_id, const std::optional<std::string>& display_name,
                          const std::string& peer_address, const std::optional<std::string>& tunnel_endpoint_id,
                          const std::set<std::string>& kept) {
    bool changed = false;
    auto& entries = section.peer_nodes;
    // The configured addresses are the operator's lines, in `peers`: an entry that holds nothing
    // else and names no member repeats them (an earlier daemon wrote such).
    const auto repeats_peers = [&](const PeerEntry& e) {
        return !e.node_id && !e.addresses.empty() &&
               std::all_of(e.addresses.begin(), e.addresses.end(), [&](const auto& a) {
                   return std::find(section.peers.begin(), section.peers.end(), a) != section.peers.end();
               });
    };
    changed = std::erase_if(entries, repeats_peers) > 0;
    auto found = std::find_if(entries.begin(), entries.end(), [&](const PeerEntry& e) { return e.node_id == node_id; });
    if (found == entries.end())
        found = std::find_if(entries.begin(), entries.end(),
                             [&](const PeerEntry& e) { return !e.node_id && holds(e, peer_address); });
    std::optional<std::string> label;
    if (tunnel_endpoint_id) label = std::string(kTunnelPrefix) + *tunnel_endpoint_id;
    if (found != entries.end()) {
        if (found->node_id != node_id) {
            found->node_id = node_id;
            changed = true;
        }
        if (display_name && found->name != display_name) {
            found->name = display_name;
            changed = true;
        }
        if (!peer_address.empty() && !holds(*found, peer_address)) {
            found->addresses.push_back(peer_address);
            changed = true;
        }
        if (label && !holds(*found, *label)) {
            found->addresses.push_back(*label);
            changed = true;
        }
    } else {
        PeerEntry entry{node_id, display_name, {}};
        if (!peer_address.empty()) entry.addresses.push_back(peer_address);
        if (label && *label != peer_address) entry.addresses.push_back(*label);
        entries.push_back(std::move(entry));
        changed = true;
    }
    if (peer_address.empty()) return changed;
    if (address_host(peer_address).empty()) return changed;
    const std::string member = address_member(peer_address);
    // An entry this address took the last address of goes, as does one with neither id nor
    // address; a member known without an address (its hello told no peer port) stays.
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->node_id == node_id) {
            ++it;
            continue;
        }
        if (it->addresses.empty()) {
            changed = changed || !it->node_id;
            it = it->node_id ? std::next(it) : entries.erase(it);
            continue;
        }
        const auto before = it->addresses.size();
        std::erase_if(it->addresses,
                      [&](const std::string& a) { return address_member(a) == member && !kept.contains(a); });
        if (it->addresses.size() == before) {
            ++it;
            continue;
        }
        changed = true;
        it = it->addresses.empty() ? entries.erase(it) : std::next(it);
    }
    return changed;
}

wire::NodeInfo remembered_peer_info(const PeerEntry& entry) {
    wire::NodeInfo info;
    info.id = entry.node_id.value_or(Uuid::nil());
    info.display_name = entry.name;
    info.role = wire::NodeRole::Leader;
    auto direct = std::find_if(entry.addresses.begin(), entry.addresses.end(),
                               [](const std::string& a) { return !is_tunnel_address(a); });
    if (direct != entry.addresses.end())
        info.address = *direct;
    else if (!entry.addresses.empty())
        info.address = entry.addresses.front();
    info.peer_address = info.address;
    info.connected = false;
    info.addresses = entry.addresses;
    auto tunnel = std::find_if(entry.addresses.begin(), entry.addresses.end(),
                               [](const std::string& a) { return is_tunnel_address(a); });
    if (tunnel != entry.addresses.end()) info.tunnel_endpoint_id = tunnel->substr(kTunnelPrefix.size());
    return info;
}

}  // namespace velk::cluster
