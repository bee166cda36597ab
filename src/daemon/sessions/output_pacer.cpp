#include "daemon/sessions/output_pacer.hpp"

#include <algorithm>

namespace velk::sessions {

OutputPacer::Reader::Reader(std::shared_ptr<OutputPacer> pacer, std::uint64_t taken)
    : pacer_(std::move(pacer)), taken_(taken) {}

OutputPacer::Reader::~Reader() {
    // A producer waiting for this reader goes on at once.
    std::lock_guard lock(pacer_->mutex_);
    std::erase(pacer_->readers_, this);
    pacer_->room_.notify_all();
}

void OutputPacer::Reader::taken(std::uint64_t seq) {
    if (seq <= taken_.load(std::memory_order_relaxed)) return;
    taken_.store(seq);
    // Caught up with everything published: held again.
    if (let_go_.load(std::memory_order_relaxed) && seq >= pacer_->published_.load()) let_go_.store(false);
    pacer_->wake();
}

std::shared_ptr<OutputPacer::Reader> OutputPacer::join(std::uint64_t taken) {
    auto reader = std::make_shared<Reader>(shared_from_this(), taken);
    std::lock_guard lock(mutex_);
    readers_.push_back(reader.get());
    return reader;
}

void OutputPacer::wake() {
    // Only a waiting producer is woken: readers take chunks far more often than it waits.
    if (!waiting_.load()) return;
    std::lock_guard lock(mutex_);
    room_.notify_all();
}

void OutputPacer::wait_for_room(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (readers_.empty()) return;
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    // Seen by a reader that moves after the check below, so its wake-up is never missed.
    waiting_.store(true);
    auto behind = [&](const Reader& r) { return published_.load() + n > r.taken_.load() + window_; };
    for (;;) {
        bool room = std::none_of(readers_.begin(), readers_.end(),
                                 [&](const Reader* r) { return !r->let_go_.load() && behind(*r); });
        if (room) break;
        if (room_.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (auto* r : readers_)
                if (behind(*r)) r->let_go_.store(true);
            break;
        }
    }
    waiting_.store(false);
}

std::size_t OutputPacer::readers() const {
    std::lock_guard lock(mutex_);
    return readers_.size();
}

}  // namespace velk::sessions
