#pragma once
// The node's upkeep from start-up to shutdown: session record recorders, the agent-idle
// notifier, database upkeep, the local address watch and the remote-update check.
#include <memory>

#include "daemon/background/background_needs.hpp"
#include "daemon/core/daemon_module.hpp"

namespace velk::background {

std::unique_ptr<DaemonModule> make_background_module(NeedsOf<BackgroundNeeds> needs);

}  // namespace velk::background
