/*
 * Plain values that carry discovery results from a probe to the merge. A probe fills an
 * IdentifyResult, node_from_probe joins it with the address, hostname and source name into a wire
 * node, and a source returns such nodes with an optional message.
 */
#pragma once
// What one identify probe learns, and what each discovery source hands back.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wire/cluster.hpp"

namespace velk::discovery {

// A default-made result stands for an address that gave no answer.
struct IdentifyResult {
    std::optional<std::string> daemon_version;
    std::optional<std::string> display_name;
    bool reachable = false;
    bool is_velk_daemon = false;
};

struct SourceResult {
    std::vector<wire::DiscoveredNode> nodes;
    std::optional<std::string> message;
};

struct TailscaleDiscovery {
    std::vector<wire::DiscoveredNode> nodes;
    std::optional<std::string> message;
    std::set<std::uint16_t> self_ports;  // loopback ports where a daemon answered
};

// Takes the text arguments by value and moves them in; the probe result is copied and stays
// usable.
inline wire::DiscoveredNode node_from_probe(std::string address, const IdentifyResult& r,
                                            std::optional<std::string> hostname, std::string source) {
    wire::DiscoveredNode n;
    n.address = std::move(address);
    n.hostname = std::move(hostname);
    n.reachable = r.reachable;
    n.is_velk_daemon = r.is_velk_daemon;
    n.daemon_version = r.daemon_version;
    n.display_name = r.display_name;
    n.source = std::move(source);
    return n;
}

}  // namespace velk::discovery
