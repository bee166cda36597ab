#pragma once
// A connection streaming a session's output sends it in steps: while frames of some size follow
// each other closely, the next goes out a step after the last. Every frame wakes the client's
// reader, and a flood read by a hundred clients then costs a few hundred wake-ups a second per
// client instead of thousands; a keystroke's echo, or output after a pause, goes out at once.
#include <chrono>
#include <cstddef>

namespace velk::rpc {

class OutputSteps {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kStep = std::chrono::milliseconds(5);
    // Smaller frames are what an interactive program writes: never held back.
    static constexpr std::size_t kStreamingFrame = 16 * 1024;

    // When output that is ready now may be sent.
    Clock::time_point due(Clock::time_point now) const {
        if (last_bytes_ < kStreamingFrame) return now;
        return sent_at_ + kStep > now ? sent_at_ + kStep : now;
    }
    void sent(std::size_t bytes, Clock::time_point now) {
        last_bytes_ = bytes;
        sent_at_ = now;
    }

private:
    Clock::time_point sent_at_{};
    std::size_t last_bytes_ = 0;
};

}  // namespace velk::rpc
