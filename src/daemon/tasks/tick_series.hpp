#pragma once
// When the scheduler's ticks come, by the wall clock that tasks' run times are told in: a due
// task starts at the first tick at or after its time, so the time a task is shown to run next is
// that tick's. The ticks stand a period apart on the wall clock too; the tick loop announces the
// next one before each pass, and anyone may ask. Its lock is a leaf.
#include <chrono>
#include <mutex>
#include <optional>

#include "util/time.hpp"

namespace velk::tasks {

class TickSeries {
public:
    explicit TickSeries(std::chrono::nanoseconds period);

    // The tick loop: its next tick comes at `at`.
    void announce(SystemTime at);
    std::optional<SystemTime> next() const;

    // The tick that starts a task due at `due`: the first at or after it; `due` itself before the
    // loop runs, and for a time too far ahead to be reached.
    SystemTime tick_for(SystemTime due) const;

private:
    const std::chrono::nanoseconds period_;
    mutable std::mutex mutex_;
    std::optional<SystemTime> next_;
};

}  // namespace velk::tasks
