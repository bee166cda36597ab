#include "daemon/discovery/tailscale_source.hpp"

#include <algorithm>
#include <iterator>

#include "daemon/discovery/bounded_tasks.hpp"
#include "daemon/discovery/discovery_merge.hpp"
#include "daemon/discovery/identify_probe.hpp"
#include "daemon/discovery/scan_sources.hpp"

namespace velk::discovery {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kFirstPort = 9000;
constexpr std::uint16_t kLastPort = 9500;
constexpr auto kConnectLimit = 500ms;

const json::Value* member(const json::Value& v, std::string_view key, json::Kind kind) {
    if (v.kind() != json::Kind::Object) return nullptr;
    const auto* m = v.find(key);
    return m && m->kind() == kind ? m : nullptr;
}

std::optional<std::string> first_address(const json::Value& node) {
    const auto* ips = member(node, "TailscaleIPs", json::Kind::Array);
    if (!ips || ips->as_array().empty() || ips->as_array()[0].kind() != json::Kind::String) return std::nullopt;
    return ips->as_array()[0].as_string();
}

asio::awaitable<std::vector<wire::DiscoveredNode>> scan_tailscale_host(std::string host,
                                                                       std::optional<std::string> hostname) {
    std::vector<std::uint16_t> ports;
    for (std::uint32_t p = kFirstPort; p <= kLastPort; ++p) ports.push_back(static_cast<std::uint16_t>(p));
    auto check = [host, ports](std::size_t i) -> asio::awaitable<std::optional<bool>> {
        co_return co_await tcp_port_open(host, ports[i], kConnectLimit);
    };
    auto open = co_await run_bounded<bool>(ports.size(), check);
    std::vector<std::uint16_t> open_ports;
    for (std::size_t i = 0; i < ports.size(); ++i)
        if (open[i] && *open[i]) open_ports.push_back(ports[i]);
    auto probe = [host, hostname, open_ports](std::size_t i) -> asio::awaitable<std::optional<wire::DiscoveredNode>> {
        std::string address = host + ":" + std::to_string(open_ports[i]);
        auto r = co_await probe_identify(address);
        co_return node_from_probe(address, r, hostname, "tailscale");
    };
    auto nodes = co_await run_bounded<wire::DiscoveredNode>(open_ports.size(), probe);
    std::vector<wire::DiscoveredNode> out;
    for (auto& n : nodes)
        if (n) out.push_back(std::move(*n));
    co_return out;
}

bool tailscale_order(const wire::DiscoveredNode& a, const wire::DiscoveredNode& b) {
    if (a.is_velk_daemon != b.is_velk_daemon) return a.is_velk_daemon;
    if (a.reachable != b.reachable) return a.reachable;
    if (a.hostname.has_value() != b.hostname.has_value()) return !a.hostname.has_value();
    return a.hostname && *a.hostname < *b.hostname;
}

}  // namespace

std::vector<TailscaleHost> tailscale_peers(const json::Value& status) {
    std::vector<TailscaleHost> out;
    const auto* peers = member(status, "Peer", json::Kind::Object);
    if (!peers) return out;
    std::vector<const json::Member*> sorted;
    for (const auto& m : peers->as_object()) sorted.push_back(&m);
    std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key < b->key; });
    for (const auto* m : sorted) {
        const auto& peer = m->value;
        const auto* online = member(peer, "Online", json::Kind::Bool);
        if (!online || !online->as_bool()) continue;
        std::optional<std::string> hostname;
        if (const auto* dns = member(peer, "DNSName", json::Kind::String)) {
            auto label = dns->as_string().substr(0, dns->as_string().find('.'));
            if (!label.empty()) hostname = label;
        }
        if (!hostname)
            if (const auto* h = member(peer, "HostName", json::Kind::String)) hostname = h->as_string();
        auto address = first_address(peer);
        if (!address) continue;
        out.push_back({*address, hostname});
    }
    return out;
}

asio::awaitable<TailscaleDiscovery> discover_tailscale() {
    co_return co_await discover_tailscale(co_await tailscale_status());
}

asio::awaitable<TailscaleDiscovery> discover_tailscale(TailscaleStatus status) {
    TailscaleDiscovery out;
    if (!status.document) {
        out.message = status.text;
        co_return out;
    }
    const auto& doc = *status.document;
    if (const auto* self = member(doc, "Self", json::Kind::Object)) {
        std::optional<std::string> hostname;
        if (const auto* h = member(*self, "HostName", json::Kind::String)) hostname = h->as_string();
        if (auto own = first_address(*self)) {
            auto found = co_await scan_tailscale_host("127.0.0.1", hostname);
            for (auto& n : found) {
                auto port = address_port(n.address);
                if (n.is_velk_daemon && port) out.self_ports.insert(*port);
                n.address = *own + ":" + n.address.substr(n.address.rfind(':') + 1);
                out.nodes.push_back(std::move(n));
            }
        }
    }
    if (!member(doc, "Peer", json::Kind::Object)) out.message = "no peers found in Tailscale status";
    auto peers = tailscale_peers(doc);
    auto scan = [peers](std::size_t i) -> asio::awaitable<std::optional<std::vector<wire::DiscoveredNode>>> {
        co_return co_await scan_tailscale_host(peers[i].address, peers[i].hostname);
    };
    // Each peer scan bounds its own connection attempts; a few peers at once keep the total
    // within the probe bound too.
    auto scans = co_await run_bounded<std::vector<wire::DiscoveredNode>>(peers.size(), scan, 1);
    for (auto& s : scans)
        if (s) std::move(s->begin(), s->end(), std::back_inserter(out.nodes));
    std::stable_sort(out.nodes.begin(), out.nodes.end(), tailscale_order);
    std::erase_if(out.nodes, [](const auto& n) { return !n.is_velk_daemon; });
    co_return out;
}

}  // namespace velk::discovery
