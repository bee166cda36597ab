#include "daemon/config/daemon_config.hpp"
#include "daemon/config/program_lookup.hpp"

namespace velk {

const char* update_channel_name(UpdateChannel channel) {
    return channel == UpdateChannel::unstable ? "unstable" : "semi-stable";
}

std::vector<AgentDetectionPattern> default_agent_detection() {
    return {
        {"claude", R"(^\s*[\x{25D0}\x{25D1}])"},
        {"codex", R"(^\s*[\x{2800}-\x{28FF}])"},
    };
}

namespace {

AgentSettings looked_up_agent(const char* program, std::vector<std::string> args = {}) {
    return AgentSettings{find_executable(program).value_or(program), std::move(args), {}};
}

}  // namespace

std::string default_claude_bin() { return find_executable("claude").value_or("claude"); }

DaemonConfig default_daemon_config() {
    DaemonConfig config;
    config.claude_bin = default_claude_bin();
    return config;
}

AgentSettings default_copilot_agent() { return looked_up_agent("gh", {"copilot"}); }
AgentSettings default_llama_agent() { return looked_up_agent("ollama", {"run", "llama3"}); }

AgentsSection default_agents_section() {
    AgentsSection agents;
    agents.claude = looked_up_agent("claude");
    agents.codex = looked_up_agent("codex");
    agents.opencode = looked_up_agent("opencode");
    agents.copilot = default_copilot_agent();
    agents.llama = default_llama_agent();
    return agents;
}

}  // namespace velk
