#pragma once
// The agents' watchers of a new session's output: sign-in failures of a structured session,
// the prompts of a terminal's sign-in command, and the address of a development server.
#include <vector>

#include "daemon/sessions/session_spawner.hpp"

namespace velk::agents {

std::vector<sessions::SpawnWatcher> agent_output_watchers();

}  // namespace velk::agents
