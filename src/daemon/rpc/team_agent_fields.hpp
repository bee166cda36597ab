#pragma once
// A team agent's fields, alike for every agent kind the daemon configures itself.
#include "wire/team.hpp"

namespace velk::rpc {

// `read` given the agent's payload (each kind has `args` and `model`); `custom` for a program of
// the sender's own, which has no model.
template <typename R, typename Read>
R read_configured_agent(const wire::TeamAgent& agent, Read read, R custom) {
    namespace ta = wire::team_agent;
    using A = wire::TeamAgentKind;
    switch (agent.kind()) {
        case A::Claude: return read(agent.get_if<ta::Claude>());
        case A::Codex: return read(agent.get_if<ta::Codex>());
        case A::OpenCode: return read(agent.get_if<ta::OpenCode>());
        case A::OpenRouter: return read(agent.get_if<ta::OpenRouter>());
        case A::Copilot: return read(agent.get_if<ta::Copilot>());
        case A::Llama: return read(agent.get_if<ta::Llama>());
        case A::Custom: return custom;
    }
    return custom;
}

}  // namespace velk::rpc
