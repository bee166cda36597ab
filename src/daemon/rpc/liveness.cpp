/*
 * Tells a client's silence from a stall of this host. The monitor loop ticks while somebody holds
 * a reader, and adds to a shared millisecond counter how late the tick ran or how much memory
 * pressure grew. PongTracker notes that counter at each pong and takes what it gained since off
 * the time elapsed, so a client is not blamed for the host's pauses. A second loop evicts stale
 * entries of the auth rate limiter. Both loops run until the function returned at their spawning
 * is called.
 */
#include "daemon/rpc/liveness.hpp"

#include "daemon/core/task_scope.hpp"
#include "daemon/rpc/auth.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace velk::rpc {

namespace asio = boost::asio;

PongTracker::PongTracker(HostStallCounter stall, Clock::time_point now)
    : stall_(std::move(stall)), last_pong_(now), stall_at_pong_ms_(stall_ ? stall_->load() : 0) {}

// Time and counter are noted together, so that a stall from before this pong is not credited to
// the next gap. Without a counter the stall stays 0.
void PongTracker::record_pong(Clock::time_point now) {
    last_pong_ = now;
    stall_at_pong_ms_ = stall_ ? stall_->load() : 0;
}

// The comparison keeps the unsigned subtraction from wrapping should the counter read lower than
// at the pong.
std::chrono::milliseconds PongTracker::stalled() const {
    std::uint64_t current = stall_ ? stall_->load() : 0;
    return std::chrono::milliseconds(current > stall_at_pong_ms_ ? current - stall_at_pong_ms_ : 0);
}

// With 40 s since the last pong and 15 s of stall in between, the gap is 25 s; a stall longer than
// the elapsed time gives zero, not a negative gap.
PongTracker::Clock::duration PongTracker::gap(Clock::time_point now) const {
    auto elapsed = now - last_pong_;
    auto s = stalled();
    if (elapsed <= s) return Clock::duration::zero();
    return elapsed - s;
}

bool PongTracker::gap_exceeds(Clock::duration threshold, Clock::time_point now) const { return gap(now) > threshold; }

// Whole seconds, rounded down: 1900 ms of stall gives 1.
std::uint64_t PongTracker::stall_since_pong() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(stalled()).count());
}

// Takes the total from the "some" line: "some avg10=0.00 total=12345" gives 12345, in
// microseconds. Other lines are skipped, and a total that does not parse gives nothing at once.
std::optional<std::uint64_t> parse_memory_pressure_total(std::string_view text) {
    while (!text.empty()) {
        auto eol = text.find('\n');
        auto line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with("some")) continue;
        std::istringstream words{std::string(line.substr(4))};
        std::string word;
        while (words >> word) {
            if (!word.starts_with("total=")) continue;
            std::string_view digits = std::string_view(word).substr(6);
            // from_chars takes no leading plus sign, so one is removed first.
            if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
            std::uint64_t v = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
            // The whole word must be a number that fits: "12x", an empty value and an overflow are
            // all refused.
            if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
            return v;
        }
    }
    return std::nullopt;
}

// Nothing where the system does not offer this file; stall_to_add then goes by lateness alone.
std::optional<std::uint64_t> read_memory_pressure_total() {
    std::ifstream in("/proc/pressure/memory");
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return parse_memory_pressure_total(ss.str());
}

// Takes the larger of the two and not their sum, as one stall can show in both. A tick 40 ms late
// while pressure rose from 1000000 to 1200000 us adds 200 ms; anything under 150 ms adds 0.
std::uint64_t stall_to_add(std::chrono::nanoseconds lateness, std::optional<std::uint64_t> prev_pressure_us,
                           std::optional<std::uint64_t> new_pressure_us) {
    if (lateness < std::chrono::nanoseconds::zero()) lateness = std::chrono::nanoseconds::zero();
    std::chrono::nanoseconds pressure{0};
    if (prev_pressure_us && new_pressure_us && *new_pressure_us > *prev_pressure_us)
        pressure = std::chrono::microseconds(*new_pressure_us - *prev_pressure_us);
    auto stall = std::max(lateness, pressure);
    if (stall < std::chrono::milliseconds(150)) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(stall).count());
}

// Only the step from no reader to one wakes the monitor. The pointer returned is null and tests
// false, yet its deleter still runs when the last copy goes, and that is what counts the reader
// out.
std::shared_ptr<void> HostStallReaders::hold() {
    if (count_.fetch_add(1) == 0) {
        std::lock_guard lock(mutex_);
        if (wake_) wake_();
    }
    return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) { self->count_.fetch_sub(1); });
}

void HostStallReaders::on_first(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

namespace {
asio::awaitable<void> stall_monitor_task(HostStallCounter counter, std::shared_ptr<HostStallReaders> readers) {
    constexpr auto kTick = std::chrono::milliseconds(250);
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    // Waited on while nobody reads; the first reader cancels the wait, on this loop's strand.
    auto idle = std::make_shared<asio::steady_timer>(executor);
    // A reader may come from another thread, so the cancel is posted to the monitor's strand. The
    // weak pointer lets a cancel that arrives after the monitor's end do nothing.
    readers->on_first([executor, weak = std::weak_ptr<asio::steady_timer>(idle)] {
        asio::post(executor, [weak] {
            if (auto timer = weak.lock()) timer->cancel();
        });
    });
    // Once the monitor has ended, a reader posts nothing to its loop.
    struct Forget {
        HostStallReaders& readers;
        ~Forget() { readers.on_first(nullptr); }
    } forget{*readers};
    auto prev = read_memory_pressure_total();
    while (true) {
        if (!readers->any()) {
            // A reader arriving just after the check above is not missed: its cancel is queued on
            // this strand and runs once the wait below has begun.
            idle->expires_at(std::chrono::steady_clock::time_point::max());
            co_await idle->async_wait(asio::as_tuple(asio::use_awaitable));
            // A reader's wake and the stopping of the task both end the wait early; the
            // cancellation state tells which it was.
            const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
            if (cancelled != asio::cancellation_type::none) co_return;
            // The pressure that built up meanwhile is nobody's stall.
            prev = read_memory_pressure_total();
        }
        auto start = std::chrono::steady_clock::now();
        timer.expires_at(start + kTick);
        co_await timer.async_wait(asio::use_awaitable);
        // What the tick took beyond its 250 ms: resumed after 600 ms, it was 350 ms late.
        auto lateness = std::chrono::steady_clock::now() - start - kTick;
        auto sample = read_memory_pressure_total();
        if (auto add = stall_to_add(lateness, prev, sample)) counter->fetch_add(add);
        prev = sample;
    }
}
}  // namespace

namespace {
// Spawns a background loop, owned by the returned function, which stops it.
std::function<void()> spawn_stoppable(asio::any_io_executor executor, asio::awaitable<void> task) {
    auto loop = std::make_shared<TaskScope>();
    // A strand of its own keeps the loop and what is posted to it from running at the same time on
    // a pool of threads.
    loop->spawn(asio::make_strand(executor), std::move(task));
    return [loop] { loop->close(); };
}
}  // namespace

namespace {
// A plain function, not a lambda: a coroutine lambda's captures die with the temporary closure.
asio::awaitable<void> auth_eviction_task(std::shared_ptr<AuthRateLimiter> limiter) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        // Evicts once at the start, then after each wait of 6000 s.
        limiter->evict_stale_auth_entries();
        timer.expires_after(std::chrono::seconds(6000));
        co_await timer.async_wait(asio::use_awaitable);
    }
}
}  // namespace

std::function<void()> spawn_auth_rate_limit_eviction(asio::any_io_executor executor,
                                                     std::shared_ptr<AuthRateLimiter> limiter) {
    return spawn_stoppable(executor, auth_eviction_task(std::move(limiter)));
}

std::function<void()> spawn_stall_monitor(asio::any_io_executor executor, HostStallCounter counter,
                                          std::shared_ptr<HostStallReaders> readers) {
    return spawn_stoppable(executor, stall_monitor_task(std::move(counter), std::move(readers)));
}

}  // namespace velk::rpc
