#pragma once
// The native OpenRouter backend behind the structured-session seam: the starter of sessions
// whose provider is open_router.
#include <memory>

#include "daemon/agents/openrouter/openrouter_needs.hpp"
#include "daemon/core/daemon_module.hpp"
#include "daemon/sessions/agent_backend.hpp"

namespace velk::agents::openrouter {

std::unique_ptr<DaemonModule> make_openrouter_module(NeedsOf<OpenRouterNeeds> needs);

boost::asio::awaitable<std::shared_ptr<sessions::AgentBackend>> start_openrouter_backend(
    sessions::BackendLaunch launch);

}  // namespace velk::agents::openrouter
