#pragma once
// Host requests: directories, processes, addresses, OS users, logs, connected clients,
// notifications and the host file browser.
#include <memory>

#include "daemon/core/daemon_module.hpp"
#include "daemon/host/host_needs.hpp"

namespace velk::host {
std::unique_ptr<DaemonModule> make_host_module(NeedsOf<HostNeeds> needs);
}
