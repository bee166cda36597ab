#include "daemon/sessions/output_pacer.hpp"

#include <algorithm>
#include <optional>

namespace velk::sessions {

namespace {
// Publications remembered at most (a reader further behind than this counts from the oldest).
constexpr std::size_t kMaxMarks = 8192;
}  // namespace

OutputPacer::Reader::Reader(std::shared_ptr<OutputPacer> pacer, std::uint64_t taken)
    : pacer_(std::move(pacer)), taken_(taken) {}

OutputPacer::Reader::~Reader() {
    // A producer waiting for this reader goes on at once.
    std::function<void()> wake;
    {
        std::lock_guard lock(pacer_->mutex_);
        std::erase(pacer_->readers_, this);
        if (pacer_->waker_ && pacer_->room(pacer_->wanted_)) {
            wake = std::exchange(pacer_->waker_, nullptr);
            pacer_->waiting_.store(false);
        }
    }
    if (wake) wake();
}

void OutputPacer::Reader::taken(std::uint64_t seq) {
    if (seq <= taken_.load(std::memory_order_relaxed)) return;
    taken_.store(seq);
    holds_back_.store(false, std::memory_order_relaxed);
    // Caught up with everything published, and not behind for a long while: held again.
    if (let_go_.load(std::memory_order_relaxed) && seq >= pacer_->published_.load() &&
        pacer_->now_ticks() - behind_at_.load(std::memory_order_relaxed) >=
            std::chrono::duration_cast<Clock::duration>(kHoldAgainAfter).count())
        let_go_.store(false);
    pacer_->wake();
}

void OutputPacer::Reader::on_held(std::function<void()> wake) {
    std::lock_guard lock(pacer_->mutex_);
    on_held_ = std::move(wake);
}

std::shared_ptr<OutputPacer::Reader> OutputPacer::join(std::uint64_t taken) {
    auto reader = std::make_shared<Reader>(shared_from_this(), taken);
    std::lock_guard lock(mutex_);
    readers_.push_back(reader.get());
    // Where the reader starts is where its bytes are counted from.
    if (marks_.empty() || marks_.back().first < taken) marks_.emplace_back(taken, published_bytes_);
    return reader;
}

void OutputPacer::published(std::uint64_t seq, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    published_.store(seq);
    published_bytes_ = bytes;
    if (readers_.empty()) {
        marks_.clear();
        return;
    }
    marks_.emplace_back(seq, bytes);
    // Marks behind every held reader are not needed any more (one at or before the slowest
    // stays); a reader let go is held again only once it has caught up.
    std::uint64_t slowest = seq;
    std::optional<Clock::rep> now;
    for (Reader* r : readers_) {
        if (!r->let_go_.load()) {
            slowest = std::min(slowest, r->taken_.load());
        } else if (behind(*r, 0)) {
            if (!now) now = now_ticks();
            r->behind_at_.store(*now, std::memory_order_relaxed);
        }
    }
    while (marks_.size() > 1 && (marks_[1].first <= slowest || marks_.size() > kMaxMarks)) marks_.pop_front();
}

std::uint64_t OutputPacer::bytes_through(std::uint64_t seq) const {
    // The last publication at or before `seq`: a reader part of the way into a burst counts as
    // behind the whole of it.
    auto after = std::upper_bound(marks_.begin(), marks_.end(), seq,
                                  [](std::uint64_t s, const auto& mark) { return s < mark.first; });
    if (after == marks_.begin()) return marks_.empty() ? published_bytes_ : marks_.front().second;
    return std::prev(after)->second;
}

bool OutputPacer::behind(const Reader& r, std::size_t n) const {
    const auto taken = r.taken_.load();
    const auto published = published_.load();
    if (published + n > taken + window_) return true;
    // A reader that has everything is no byte behind: no search of the marks for it.
    if (taken >= published) return window_bytes_ == 0;
    return published_bytes_ - std::min(published_bytes_, bytes_through(taken)) >= window_bytes_;
}

bool OutputPacer::room(std::size_t n) const {
    return std::none_of(readers_.begin(), readers_.end(),
                        [&](const Reader* r) { return !r->let_go_.load() && behind(*r, n); });
}

void OutputPacer::wake() {
    // Only a waiting producer is woken: readers take chunks far more often than it waits.
    if (!waiting_.load()) return;
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (!waker_ || !room(wanted_)) return;
        wake = std::exchange(waker_, nullptr);
        waiting_.store(false);
    }
    wake();
}

bool OutputPacer::room_for(std::size_t n, const std::function<void()>& wake, bool overdue) {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(mutex_);
        if (!refuse(n, wake, overdue, held)) return true;
    }
    // Outside the lock: a held reader's loop may take its chunks at once, as far as it can.
    for (auto& w : held) w();
    return false;
}

bool OutputPacer::refuse(std::size_t n, const std::function<void()>& wake, bool overdue,
                         std::vector<std::function<void()>>& held) {
    if (readers_.empty()) return false;
    // Only a wait this pacer holds has steps: in one another receiver held, a reader that falls
    // behind (output published meanwhile) has not been waited for, and gets its first step now.
    if (overdue && waiting_since_start_) {
        // A step of the wait has passed: a reader behind that has not moved since the last is not
        // reading and is let go; one that moved is given another step.
        const auto now = now_ticks();
        // However it moves, no reader holds one wait past kLongestHold.
        const bool too_long = now - wait_started_ >= std::chrono::duration_cast<Clock::duration>(kLongestHold).count();
        for (auto* r : readers_) {
            if (r->let_go_.load() || !behind(*r, n)) continue;
            const auto taken = r->taken_.load();
            if (taken != r->step_mark_ && !too_long) {
                r->step_mark_ = taken;
                continue;
            }
            r->behind_at_.store(now, std::memory_order_relaxed);
            r->let_go_.store(true);
            r->holds_back_.store(false, std::memory_order_relaxed);
        }
    }
    // Seen by a reader that moves after the check below, so its wake-up is never missed.
    waiting_.store(true);
    if (room(n)) {
        waiting_.store(false);
        waker_ = nullptr;
        waiting_since_start_ = false;
        return false;
    }
    if (!waiting_since_start_) {
        // Where each reader stands as the wait begins: the first step measures from here.
        waiting_since_start_ = true;
        wait_started_ = now_ticks();
        for (auto* r : readers_) r->step_mark_ = r->taken_.load();
    }
    wanted_ = n;
    waker_ = wake;
    for (auto* r : readers_)
        if (!r->let_go_.load() && behind(*r, n) && !r->holds_back_.exchange(true, std::memory_order_relaxed) &&
            r->on_held_)
            held.push_back(r->on_held_);
    return true;
}

std::size_t OutputPacer::readers() const {
    std::lock_guard lock(mutex_);
    return readers_.size();
}

}  // namespace velk::sessions
