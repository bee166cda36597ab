#pragma once
// Daemons on this machine and on the online tailnet peers, ports 9000 to 9500.

#include <optional>
#include <string>
#include <vector>

#include "daemon/discovery/discovery_types.hpp"
#include "daemon/discovery/tailscale_status.hpp"
#include "util/awaitable.hpp"

namespace velk::discovery {

struct TailscaleHost {
    std::string address;
    std::optional<std::string> hostname;
};

// The online peers of a status document that have a first address, in key order.
std::vector<TailscaleHost> tailscale_peers(const json::Value& status);

boost::asio::awaitable<TailscaleDiscovery> discover_tailscale();
// The same, from a status already read (or its error text).
boost::asio::awaitable<TailscaleDiscovery> discover_tailscale(TailscaleStatus status);

}  // namespace velk::discovery
