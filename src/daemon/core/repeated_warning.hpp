#pragma once
// A warning that can repeat thousands of times a second (a lagging receiver) is logged once per
// interval per receiver, the line carrying how often it happened and the summed amount since
// the last line. The first occurrence is logged at once.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace velk {

class RepeatedWarning {
public:
    using Clock = std::chrono::steady_clock;

    struct Burst {
        std::uint64_t times = 0;   // occurrences folded into this line
        std::uint64_t amount = 0;  // their summed amount (e.g. skipped chunks)
    };

    explicit RepeatedWarning(Clock::duration interval = std::chrono::seconds(10)) : interval_(interval) {}

    // Counts one occurrence; what to log when a line is due now.
    std::optional<Burst> note(std::uint64_t amount, Clock::time_point now = Clock::now()) {
        ++pending_.times;
        pending_.amount += amount;
        if (last_ && now - *last_ < interval_) return std::nullopt;
        last_ = now;
        return std::exchange(pending_, Burst{});
    }

    // What was counted since the last line (for a closing line when the receiver ends).
    std::optional<Burst> take_pending() {
        if (pending_.times == 0) return std::nullopt;
        return std::exchange(pending_, Burst{});
    }

private:
    Clock::duration interval_;
    std::optional<Clock::time_point> last_;
    Burst pending_;
};

}  // namespace velk
