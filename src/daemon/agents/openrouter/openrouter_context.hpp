#pragma once
// What one native OpenRouter backend works with: its settings, the conversation so far, where its
// lines go, and the signal that cancels its turn.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/agents/openrouter/openrouter_lines.hpp"
#include "daemon/core/env_alias.hpp"
#include "platform/unique_fd.hpp"
#include "wire/json/value.hpp"

namespace velk::agents::openrouter {

inline constexpr const char* kDefaultBaseUrl = "https://openrouter.ai/api/v1";
inline constexpr const char* kDefaultModel = "openrouter/auto";
inline constexpr unsigned kRoundLimit = 24;
inline constexpr std::chrono::seconds kDefaultToolTimeLimit{600};

// Which tools the model is offered and may run.
enum class Permission { plan, accept_edits, automatic };

// Fired once; readable as a flag and, for poll(), as a descriptor.
class CancelSignal {
public:
    CancelSignal();
    void fire();
    bool fired() const { return fired_.load(std::memory_order_acquire); }
    int fd() const { return fd_.get(); }

private:
    std::atomic<bool> fired_{false};
    platform::UniqueFd fd_;
};

struct OpenRouterContext {
    std::string model = kDefaultModel;
    std::filesystem::path workspace;
    std::string api_key;
    std::string base_url = kDefaultBaseUrl;
    std::vector<json::Value> history;
    std::optional<std::string> run_as_user;
    LineSink publish;
    // Folds the usage of one "step_finish" line into the session's counters.
    std::function<void(const json::Value&)> record_usage;
    EnvMap env;
    Permission permission = Permission::automatic;
    std::chrono::milliseconds tool_time_limit = kDefaultToolTimeLimit;
    // Called once the turn's outcome is known, just before its result line goes out, so that a
    // client answering that line already finds the backend ended.
    std::function<void()> ending;

    void publish_line(const json::Value& line) const;
    void publish_message(const json::Value& message) const;
    void publish_error(const std::string& message) const;
    // Whether the session belongs to a team (PELORA_TEAM_ID or VELK_TEAM_ID present).
    bool team_member() const;
};

}  // namespace velk::agents::openrouter
