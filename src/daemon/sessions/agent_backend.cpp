/*
 * Whichever of `complete` and `arm` comes second makes the single sink call, and only after
 * releasing the mutex, so a sink that calls back into the slot does not deadlock.
 */
#include "daemon/sessions/agent_backend.hpp"

namespace velk::sessions {

void CompletionSlot::complete(std::optional<std::int32_t> exit_code) {
    Sink sink;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (completed_) return;
        completed_ = true;
        exit_code_ = exit_code;
        if (!sink_ || reported_) return;
        reported_ = true;
        sink = std::move(sink_);
        generation = *generation_;
    }
    sink(exit_code, generation);
}

void CompletionSlot::arm(std::uint64_t generation, Sink sink) {
    std::optional<std::int32_t> code;
    {
        std::lock_guard lock(mutex_);
        // A second `arm` changes nothing: the first generation and sink stay in force.
        if (generation_) return;
        generation_ = generation;
        if (!completed_) {
            sink_ = std::move(sink);
            return;
        }
        reported_ = true;
        code = exit_code_;
    }
    sink(code, generation);
}

}  // namespace velk::sessions
