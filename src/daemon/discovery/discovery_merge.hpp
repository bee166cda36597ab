#pragma once
// Joining the five sources' lists into the one ordered reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/discovery/discovery_types.hpp"

namespace velk::discovery {

inline constexpr std::string_view kNothingFoundMessage =
    "No nodes found. Scanned Tailscale, local network (mDNS), localhost ports 9100-9400, and Docker containers.";

struct AllSources {
    TailscaleDiscovery tailscale;
    SourceResult lan;
    SourceResult localhost;
    SourceResult docker;
    SourceResult subnet;
};

struct MergedDiscovery {
    std::vector<wire::DiscoveredNode> nodes;
    std::optional<std::string> message;
};

// Text before the last ':' (the whole text without one).
std::string_view address_host_part(std::string_view address);
// The port after the last ':' (one leading '+' allowed); none when unreadable.
std::optional<std::uint16_t> address_port(std::string_view address);

// Stable: by source rank only.
void sort_discovered_nodes(std::vector<wire::DiscoveredNode>& nodes);

MergedDiscovery merge_discovery(AllSources sources);

}  // namespace velk::discovery
