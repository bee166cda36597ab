/*
 * Supplies the daemon module for agents, whose start only turns off trouble from broken pipes, and
 * the table that maps agent providers to the function starting their process.
 */
#include "daemon/agents/agents_module.hpp"

#include "daemon/agents/permission_answers.hpp"
#include "daemon/agents/sdk_process.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/sessions/agent_backend.hpp"

namespace velk::agents {

namespace {

using K = wire::ClientMessage::Kind;

class AgentsModule final : public DaemonModule {
public:
    std::string_view name() const override { return "agents"; }
    boost::asio::awaitable<void> start() override {
        ignore_broken_pipes();
        co_return;
    }
};

}  // namespace

std::unique_ptr<DaemonModule> make_agents_module() { return std::make_unique<AgentsModule>(); }

sessions::BackendStarters agent_program_starters() {
    sessions::BackendStarters starters;
    // All three share one start function. OpenRouter gets no entry, so a lookup in this table must
    // allow for a provider without a starter.
    for (auto provider : {wire::AgentProvider::Claude, wire::AgentProvider::Codex, wire::AgentProvider::OpenCode})
        starters[provider] = &SdkProcess::start;
    return starters;
}

}  // namespace velk::agents
