#pragma once
// The OpenRouter key of this daemon as clients see it: where it comes from and whether the
// sessions hold one, never the key itself; and a client's change of it.
#include "daemon/agents/openrouter/openrouter_needs.hpp"

namespace velk::rpc {
class HandlerTable;
}

namespace velk::agents::openrouter {

// GetOpenRouterSettings and SetOpenRouterSettings, both served on the node that receives them.
void register_openrouter_settings(rpc::HandlerTable& table, NeedsOf<OpenRouterNeeds> needs);

}  // namespace velk::agents::openrouter
