#pragma once
// The OpenRouter key of this daemon as clients see it: where it comes from and whether the
// sessions hold one, never the key itself; and a client's change of it.
namespace velk::rpc {
class HandlerTable;
}

namespace velk::agents::openrouter {

// GetOpenRouterSettings and SetOpenRouterSettings, both served on the node that receives them.
void register_openrouter_settings(rpc::HandlerTable& table);

}  // namespace velk::agents::openrouter
