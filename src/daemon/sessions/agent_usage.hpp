#pragma once
// A structured session's token counters, kept across every backend the session starts.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velk::sessions {

struct AgentUsage {
    std::optional<std::uint32_t> context_window;
    std::uint64_t context_tokens = 0;
    std::uint64_t total_input_tokens = 0;
    std::uint64_t total_output_tokens = 0;
    std::uint64_t turns = 0;
};

class AgentUsageCell {
public:
    AgentUsage read() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        value_ = AgentUsage{};
    }
    // `fold(AgentUsage&)` applied to the counters in one step.
    template <typename Fold>
    void change(Fold&& fold) {
        std::lock_guard lock(mutex_);
        std::forward<Fold>(fold)(value_);
    }

private:
    mutable std::mutex mutex_;
    AgentUsage value_;
};

inline std::shared_ptr<AgentUsageCell> new_session_usage() { return std::make_shared<AgentUsageCell>(); }

}  // namespace velk::sessions
