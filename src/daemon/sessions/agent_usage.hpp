#pragma once
// A structured session's token counters, kept across every backend the session starts.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace velk::sessions {

struct AgentUsage {
    std::optional<std::uint32_t> context_window;
    std::uint64_t context_tokens = 0;
    std::uint64_t total_input_tokens = 0;
    std::uint64_t total_output_tokens = 0;
    std::uint64_t turns = 0;
};

struct AgentUsageCell {
    std::mutex mutex;
    AgentUsage value;

    AgentUsage read() {
        std::lock_guard lock(mutex);
        return value;
    }
    void reset() {
        std::lock_guard lock(mutex);
        value = AgentUsage{};
    }
};

inline std::shared_ptr<AgentUsageCell> new_session_usage() { return std::make_shared<AgentUsageCell>(); }

}  // namespace velk::sessions
