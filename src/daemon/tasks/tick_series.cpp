/*
 * Rounds a due time up onto the grid of ticks that begins at the last announced one.
 */
#include "daemon/tasks/tick_series.hpp"

#include <algorithm>

namespace velk::tasks {

// At least one nanosecond, since tick_for() divides by the period.
TickSeries::TickSeries(std::chrono::nanoseconds period) : period_(std::max(period, std::chrono::nanoseconds(1))) {}

void TickSeries::announce(SystemTime at) {
    std::lock_guard lock(mutex_);
    next_ = at;
}

std::optional<SystemTime> TickSeries::next() const {
    std::lock_guard lock(mutex_);
    return next_;
}

SystemTime TickSeries::tick_for(SystemTime due) const {
    const auto next = this->next();
    if (!next || due <= *next) return next.value_or(due);
    // Division rounded up: with a period of 30 s and a task due 31 s after the next tick, (31 +
    // 29) / 30 gives 2, so it starts 60 s after that tick.
    const auto ticks = ((due - *next).count() + period_.count() - 1) / period_.count();
    // Tested before multiplying, so that the sum below cannot pass the largest time.
    if (ticks > (SystemTime::max() - *next).count() / period_.count()) return due;
    return *next + ticks * period_;
}

}  // namespace velk::tasks
