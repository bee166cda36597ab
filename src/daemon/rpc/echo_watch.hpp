#pragma once
// After a keystroke goes in, the connection loop stays awake for its echo instead of sleeping and
// being woken a few microseconds later (a wake-up on this machine costs more than the wait). How
// long it stays awake is bounded by what the last echoes took, so a keystroke that has no echo
// soon costs the processor little; and while the machine is busy (the loop was kept off its
// processor while it waited) it does not stay awake at all: it would only hold a processor that
// others need and be taken off it again.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

namespace velk::rpc {

class EchoWatch {
public:
    using Clock = std::chrono::steady_clock;
    // The longest the loop stays awake for an echo.
    static constexpr Clock::duration kLongest = std::chrono::microseconds(300);
    // The shortest, once echoes have been seen: the kernel's own echo takes about this.
    static constexpr Clock::duration kShortest = std::chrono::microseconds(40);
    // A turn of the loop that took this long: it was kept off its processor (or others on it
    // had much to do).
    static constexpr Clock::duration kKeptOff = std::chrono::microseconds(60);
    // How long the loop then sleeps for every echo.
    static constexpr Clock::duration kBusyPause = std::chrono::seconds(1);
    // Echoes slower than this are not counted: the loop has slept for them anyway.
    static constexpr Clock::duration kCounted = std::chrono::milliseconds(2);

    // A keystroke went in: the loop stays awake until the time returned (`now`: it sleeps).
    Clock::time_point keystroke(Clock::time_point now) {
        typed_at_ = now;
        if (now < busy_until_) return now;
        return now + window();
    }

    // The loop, awake for the echo, let others run from `before` to `after`; false once it should
    // sleep instead.
    bool turned(Clock::time_point before, Clock::time_point after) {
        if (after - before <= kKeptOff) return true;
        busy_until_ = after + kBusyPause;
        return false;
    }

    // Output went out: the echo of the last keystroke, when one is awaited.
    void output(Clock::time_point now) {
        if (!typed_at_) return;
        const auto took = now - *typed_at_;
        typed_at_.reset();
        if (took < Clock::duration::zero() || took > kCounted) return;
        took_[next_] = took;
        next_ = (next_ + 1) % took_.size();
        if (seen_ < took_.size()) ++seen_;
    }

    // How long the loop stays awake after a keystroke now: twice the slowest of the last echoes.
    Clock::duration window() const {
        if (seen_ == 0) return kLongest;
        const auto slowest = *std::max_element(took_.begin(), took_.begin() + static_cast<std::ptrdiff_t>(seen_));
        return std::clamp<Clock::duration>(2 * slowest, kShortest, kLongest);
    }

private:
    std::array<Clock::duration, 8> took_{};
    std::size_t next_ = 0;
    std::size_t seen_ = 0;
    std::optional<Clock::time_point> typed_at_;
    Clock::time_point busy_until_{};
};

}  // namespace velk::rpc
