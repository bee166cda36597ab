#pragma once
// What an agent's output lines say about its conversation: the provider's conversation id, the
// complaint that a conversation to resume is gone, and the token usage of each turn.
#include <optional>
#include <string>
#include <string_view>

#include "daemon/sessions/agent_usage.hpp"
#include "wire/json/value.hpp"
#include "wire/session.hpp"

namespace velk::agents {

inline constexpr std::string_view kMissingConversation = "No conversation found with session ID:";

struct UsageSample {
    enum class Kind { context_only, add, set };
    Kind kind = Kind::add;
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::optional<std::uint32_t> context_window;
    std::uint64_t total = 0;
};

bool is_missing_conversation(std::string_view text);
std::optional<std::string> extract_provider_session_id(wire::AgentProvider provider, const json::Value& line);
std::optional<UsageSample> extract_part_tokens(const json::Value& line);
std::optional<UsageSample> usage_sample(wire::AgentProvider provider, const json::Value& line);
void fold_usage(sessions::AgentUsage& usage, const UsageSample& sample);
// Folds the line's sample, if any, into the session's counters.
void extract_token_usage(sessions::AgentUsageCell& usage, wire::AgentProvider provider, const json::Value& line);

}  // namespace velk::agents
