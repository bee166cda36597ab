#include "daemon/rpc/link_pace.hpp"

#include <algorithm>

namespace velk::rpc {

namespace {

// A link carries at least what it carried at best lately: a client that did not run for a moment
// (its machine busy) is not taken for a slow link.
constexpr LinkPace::Clock::duration kRateSpan = std::chrono::seconds(2);

std::uint64_t carried_in(double rate, std::chrono::milliseconds d) {
    return static_cast<std::uint64_t>(rate * std::chrono::duration<double>(d).count());
}

}  // namespace

void LinkPace::sample(net::ClientSocket& socket, Clock::time_point now) {
    if (now < next_sample_) return;
    next_sample_ = now + kSampleEvery;
    if (!unsent_) {
        socket.limit_unsent(kFirst);
        unsent_ = kFirst;
    }
    const auto queue = socket.send_queue();
    if (!queue) {
        // A stream that cannot tell (a relay tunnel's) is not paced: it has the full allowance.
        kept_up_ = true;
        return;
    }
    if (!first_acked_) first_acked_ = queue->acked;
    // Held back from the start of the interval to its end (the kernel kept at least half what it
    // may), the link carried what its end took: its rate. What only passes through a link that
    // keeps up says nothing of it; nothing taken meanwhile, that the client stopped reading.
    const std::uint64_t held = std::max(kLeast, (*unsent_ == 0 ? kFirst : *unsent_) / 2);
    if (last_ && last_->queue.unacked >= held && queue->unacked >= held && queue->acked > last_->queue.acked) {
        const double secs = std::chrono::duration<double>(now - last_->at).count();
        measured_.emplace_back(now, static_cast<double>(queue->acked - last_->queue.acked) / secs);
        while (now - measured_.front().first > kRateSpan) measured_.pop_front();
        double best = 0;
        for (const auto& m : measured_) best = std::max(best, m.second);
        rate_ = best;
    }
    last_ = Sample{now, *queue};
    // Not held back while it carried its first output, the link keeps up: it is not held to
    // anything.
    if (!rate_ && queue->acked - *first_acked_ >= kFirstProof) kept_up_ = true;
    // The kernel's bound follows the rate, in steps, so that a link's small changes cost nothing.
    const auto bound = unsent_bound();
    const bool moved = bound == 0 ? *unsent_ != 0 : *unsent_ == 0 || bound * 2 < *unsent_ || bound > *unsent_ * 2;
    if (!moved) return;
    socket.limit_unsent(bound);
    unsent_ = bound;
}

std::uint64_t LinkPace::unsent_bound() const {
    const auto slow = slow_rate();
    if (!slow) return rate_ || kept_up_ ? 0 : kFirst;
    return std::clamp(carried_in(*slow, kWaiting), kLeast, full_);
}

std::uint64_t LinkPace::window() const {
    if (!rate_ && !kept_up_) return std::min(kFirst, full_);
    const auto slow = slow_rate();
    if (!slow) return full_;
    return std::clamp(carried_in(*slow, kWaiting), kLeast, full_);
}

}  // namespace velk::rpc
