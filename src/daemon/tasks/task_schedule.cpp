#include "daemon/tasks/task_schedule.hpp"

#include "daemon/tasks/cron_expression.hpp"
#include "util/error.hpp"

namespace velk::tasks {

std::optional<SystemTime> add_seconds(SystemTime t, std::uint64_t seconds) {
    using namespace std::chrono;
    const auto max_ns = SystemTime::max().time_since_epoch().count();
    const auto now_ns = t.time_since_epoch().count();
    constexpr std::uint64_t kNs = 1'000'000'000ULL;
    if (seconds > static_cast<std::uint64_t>(max_ns) / kNs) return std::nullopt;
    const auto add = static_cast<std::int64_t>(seconds * kNs);
    if (now_ns > max_ns - add) return std::nullopt;
    return t + nanoseconds(add);
}

SystemTime add_seconds_saturating(SystemTime t, std::uint64_t seconds) {
    return add_seconds(t, seconds).value_or(SystemTime::max());
}

std::optional<SystemTime> compute_next_run_at(const wire::TaskSchedule& schedule, SystemTime base, SystemTime now) {
    if (const auto* iv = schedule.get_if<wire::task_schedule::Interval>()) return add_seconds(base, iv->seconds);
    if (const auto* cron = schedule.get_if<wire::task_schedule::Cron>()) {
        auto expr = CronExpression::try_parse(cron->expression);
        if (!expr) return std::nullopt;
        return expr->next_after(now);
    }
    return base;
}

void validate_duration(const char* field, std::uint64_t seconds) {
    if (seconds > kMaxTaskSeconds)
        throw Error(std::string(field) + " of " + std::to_string(seconds) + " seconds is too large (at most " +
                    std::to_string(kMaxTaskSeconds) + ")");
}

void validate_schedule(const wire::TaskSchedule& schedule) {
    // An interval of 0 is due at once and then at every tick, which is as often as runs start.
    if (const auto* iv = schedule.get_if<wire::task_schedule::Interval>()) validate_duration("interval", iv->seconds);
    if (const auto* cron = schedule.get_if<wire::task_schedule::Cron>()) {
        // A schedule that will never fire again would otherwise be stored to run on every tick.
        if (!CronExpression::parse(cron->expression).next_after(now_utc()))
            throw Error("invalid cron expression \"" + cron->expression + "\": it has no later occurrence");
    }
}

}  // namespace velk::tasks
