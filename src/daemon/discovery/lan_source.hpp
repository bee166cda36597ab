#pragma once
// The local-network source: browses for daemons' mDNS announcements for three seconds, groups
// them per node and probes each group.

#include <chrono>
#include <vector>

#include "daemon/discovery/discovery_types.hpp"
#include "daemon/discovery/mdns_record.hpp"
#include "util/awaitable.hpp"

namespace velk::discovery {

inline constexpr const char* kMdnsServiceTypes[] = {"_velk._tcp.local.", "_pelora._tcp.local."};

// One target per node id (the union of its addresses), then the targets without one, each with
// the addresses no earlier target holds (dropped when none remain).
std::vector<MdnsProbeTargets> build_lan_targets(const std::vector<MdnsProbeTargets>& targets);

boost::asio::awaitable<SourceResult> discover_mdns(std::chrono::milliseconds window = std::chrono::seconds(3));

}  // namespace velk::discovery
