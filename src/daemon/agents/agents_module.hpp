#pragma once
// Structured agent backends: agent programs over their JSON streams, their permission answers,
// and the watchers of agent output (credential failures, login prompts, dev servers).
#include <memory>

#include "daemon/core/daemon_module.hpp"
#include "daemon/sessions/agent_backend.hpp"

namespace velk::agents {
std::unique_ptr<DaemonModule> make_agents_module();
// The starters of the agent programs' providers: claude, codex and open_code.
sessions::BackendStarters agent_program_starters();
}  // namespace velk::agents
