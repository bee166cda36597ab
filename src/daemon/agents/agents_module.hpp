#pragma once
// Structured agent backends: agent programs over their JSON streams, their permission answers,
// and the watchers of agent output (credential failures, login prompts, dev servers).
#include <memory>

#include "daemon/core/daemon_module.hpp"

namespace velk::agents {
std::unique_ptr<DaemonModule> make_agents_module();
}
