/*
 * Joins the lists of the five sources into one, dropping repeats, and picks the message that goes
 * with it. Sources are added in turn, each checked against what is already kept: LAN nodes by
 * host, localhost nodes by port, Docker and subnet nodes by full address. A pass over display
 * names and a final sort follow, so earlier sources win over later ones.
 */
#include "daemon/discovery/discovery_merge.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "wire/listing_order.hpp"

namespace velk::discovery {

// Cuts at the last colon, so "[::1]:9100" gives "[::1]" and the colons inside an IPv6 address
// stay.
std::string_view address_host_part(std::string_view address) {
    auto colon = address.rfind(':');
    return colon == std::string_view::npos ? address : address.substr(0, colon);
}

std::optional<std::uint16_t> address_port(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto text = address.substr(colon + 1);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be digits and fit 16 bits: "h:+9100" gives 9100, while "h:91x" and
    // "h:70000" give nothing.
    if (ec != std::errc() || p != text.data() + text.size() || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

void sort_discovered_nodes(std::vector<wire::DiscoveredNode>& nodes) {
    std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) {
        return wire::discovery_source_rank(a.source) < wire::discovery_source_rank(b.source);
    });
}

namespace {

std::unordered_set<std::string> address_set(const std::vector<wire::DiscoveredNode>& nodes) {
    std::unordered_set<std::string> out;
    for (const auto& n : nodes) out.insert(n.address);
    return out;
}

// Daemons first, then reachable nodes, then source rank, then nodes without a hostname before
// named ones. Two nodes without a hostname compare equal, which keeps this a valid ordering for
// the sort.
bool final_order(const wire::DiscoveredNode& a, const wire::DiscoveredNode& b) {
    if (a.is_velk_daemon != b.is_velk_daemon) return a.is_velk_daemon;
    if (a.reachable != b.reachable) return a.reachable;
    int ra = wire::discovery_source_rank(a.source), rb = wire::discovery_source_rank(b.source);
    if (ra != rb) return ra < rb;
    if (a.hostname.has_value() != b.hostname.has_value()) return !a.hostname.has_value();
    return a.hostname && *a.hostname < *b.hostname;
}

}  // namespace

MergedDiscovery merge_discovery(AllSources s) {
    std::vector<wire::DiscoveredNode> nodes = std::move(s.tailscale.nodes);

    std::unordered_set<std::string> tailscale_hosts;
    for (const auto& n : nodes) tailscale_hosts.emplace(address_host_part(n.address));
    for (auto& n : s.lan.nodes)
        if (!tailscale_hosts.contains(std::string(address_host_part(n.address)))) nodes.push_back(std::move(n));

    // A daemon on this machine found through Tailscale or mDNS is the same one the loopback
    // scan finds on that port.
    std::unordered_set<std::uint16_t> ports(s.tailscale.self_ports.begin(), s.tailscale.self_ports.end());
    for (const auto& n : nodes)
        if (auto p = address_port(n.address)) ports.insert(*p);
    // An address without a readable port is looked up as port 0.
    for (auto& n : s.localhost.nodes)
        if (!ports.contains(address_port(n.address).value_or(0))) nodes.push_back(std::move(n));

    for (auto* list : {&s.docker.nodes, &s.subnet.nodes}) {
        // Rebuilt for each list, so a subnet node is also checked against the Docker nodes just
        // added.
        auto seen = address_set(nodes);
        for (auto& n : *list)
            if (!seen.contains(n.address)) nodes.push_back(std::move(n));
    }

    // Must come before the name pass: the first node with a display name is kept, and this order
    // makes that the one from the best-ranked source.
    sort_discovered_nodes(nodes);
    std::unordered_set<std::string> names;
    std::erase_if(nodes, [&](const wire::DiscoveredNode& n) {
        // Nodes without a name cannot be matched by it, so they all stay.
        if (!n.display_name || n.display_name->empty()) return false;
        return !names.insert(*n.display_name).second;
    });
    std::stable_sort(nodes.begin(), nodes.end(), final_order);

    MergedDiscovery out;
    const auto& t = s.tailscale.message;
    const auto& l = s.lan.message;
    if (t && l)
        out.message = *t + "; " + *l;
    else if (t)
        out.message = t;
    else if (l)
        out.message = l;
    else if (nodes.empty())
        out.message = std::string(kNothingFoundMessage);
    out.nodes = std::move(nodes);
    return out;
}

}  // namespace velk::discovery
