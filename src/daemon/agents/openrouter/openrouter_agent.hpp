#pragma once
// The native OpenRouter backend behind the structured-session seam: registered as the starter of
// sessions whose provider is open_router.
#include <memory>

#include "daemon/agents/openrouter/openrouter_needs.hpp"
#include "daemon/core/daemon_module.hpp"

namespace velk::agents::openrouter {

std::unique_ptr<DaemonModule> make_openrouter_module(NeedsOf<OpenRouterNeeds> needs);

}  // namespace velk::agents::openrouter
