#pragma once
// Discovery of other daemons, and this daemon's own mDNS announcement.
#include <memory>

#include "daemon/core/daemon_module.hpp"
#include "daemon/discovery/discovery_needs.hpp"

namespace velk::discovery {
std::unique_ptr<DaemonModule> make_discovery_module(NeedsOf<DiscoveryNeeds> needs);
}
