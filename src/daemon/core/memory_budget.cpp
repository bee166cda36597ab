/*
 * Counts bytes against a tree of budgets and ties them to holds that give them back. A taking is
 * charged at its own level, then whatever goes past that level's reserve is charged to the parent,
 * and a refusal higher up undoes the part below. Giving back follows the same arithmetic upwards
 * and then wakes those waiting for room. Holds move bytes between owners without touching the
 * counters, so each byte taken is given back once.
 */
#include "daemon/core/memory_budget.hpp"

#include <algorithm>

namespace velk {

std::shared_ptr<MemoryBudget> MemoryBudget::make(std::string name, std::size_t capacity,
                                                 std::shared_ptr<MemoryBudget> parent) {
    return std::shared_ptr<MemoryBudget>(new MemoryBudget(std::move(name), capacity, 0, std::move(parent)));
}

std::shared_ptr<MemoryBudget> MemoryBudget::make_reserved(std::string name, std::size_t capacity, std::size_t reserve,
                                                          std::shared_ptr<MemoryBudget> parent) {
    // A reserve above the capacity could never be used in full, yet the levels above would be
    // charged for it.
    reserve = std::min(reserve, capacity);
    // A reserve is what a light holder holds: it may take of the headroom.
    if (parent && !parent->take(reserve, true)) return nullptr;
    return std::shared_ptr<MemoryBudget>(new MemoryBudget(std::move(name), capacity, reserve, std::move(parent)));
}

// Takes nothing from the parent: the reserve must have been granted before this runs, because the
// destructor gives it back.
MemoryBudget::MemoryBudget(std::string name, std::size_t capacity, std::size_t reserve,
                           std::shared_ptr<MemoryBudget> parent)
    : name_(std::move(name)), capacity_(capacity), reserve_(reserve), parent_(std::move(parent)) {}

MemoryBudget::~MemoryBudget() {
    // Holds keep their budget alive: nothing is held here now but what a forced taking left.
    if (parent_) parent_->give_back(reserve_ + above(used()));
}

std::shared_ptr<OversizeRoom> MemoryBudget::oversize() const {
    const MemoryBudget* root = this;
    while (root->parent_) root = root->parent_.get();
    // Null when the root was given no room, or when the room's owner has let it go, as the root
    // keeps only a weak pointer.
    return root->oversize_.lock();
}

void MemoryBudget::note_peak(std::size_t held) {
    auto peak = peak_.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends as soon as another thread has recorded a
    // mark at least as high.
    while (held > peak && !peak_.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
    }
}

// On success `up` is what the caller must still take from the parent. Without a reserve that is
// all of `bytes`; with one, the parent has been asked in here and `up` is 0.
bool MemoryBudget::take_here(std::size_t bytes, bool light, std::size_t& up) {
    const std::size_t most = limit(light);
    if (reserve_ == 0) {
        auto held = used_.load();
        do {
            if (held + bytes > most) return false;
        } while (!used_.compare_exchange_weak(held, held + bytes));
        note_peak(held + bytes);
        up = bytes;
        return true;
    }
    // Under the lock until the levels above have granted what goes past the reserve, so that
    // another taking here counts from what this one holds.
    std::lock_guard lock(level_mutex_);
    const auto held = used_.load();
    if (held + bytes > most) return false;
    // With a reserve of 100 and 80 held, a taking of 50 asks the parent for 30. Level locks nest
    // from child to parent only; keep that order, or two threads could deadlock.
    up = above(held + bytes) - above(held);
    if (up > 0 && parent_ && !parent_->take(up, light)) return false;
    used_.store(held + bytes);
    note_peak(held + bytes);
    up = 0;  // granted above already
    return true;
}

// Lightness is judged once, by what this budget holds, and carried up unchanged, so a shared
// parent applies its headroom to the holder and not to its own total.
bool MemoryBudget::try_take(std::size_t bytes) { return take(bytes, light_with(bytes)); }

bool MemoryBudget::take(std::size_t bytes, bool light) {
    if (bytes == 0) return true;
    std::size_t up = 0;
    if (!take_here(bytes, light, up)) return false;
    if (up == 0 || !parent_ || parent_->take(up, light)) return true;
    // Undone without give_back, so given_back_ does not count bytes that were never granted.
    // Someone may have begun to wait because of these passing bytes, hence the wake.
    give_here(bytes);
    if (waiting_.load() > 0) wake_waiters();
    return false;
}

// An upper bound read without locks: headroom is not taken off, and other threads may change any
// level meanwhile. With capacity 1000, reserve 100, 60 held and 20 free above, it is min(940, 40 +
// 20) = 60.
std::size_t MemoryBudget::room() const {
    const auto held = used();
    const std::size_t here = held >= capacity_ ? 0 : capacity_ - held;
    if (!parent_) return here;
    // What goes past the reserve is the levels above's to grant.
    const std::size_t in_reserve = reserve_ > held ? reserve_ - held : 0;
    return std::min(here, in_reserve + parent_->room());
}

std::size_t MemoryBudget::take_up_to(std::size_t bytes) {
    // Another taking can use the room between the look and the try, so each attempt looks afresh,
    // and the caller gets 0 after four refusals.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::size_t room_now = std::min(bytes, room());
        if (room_now == 0) return 0;
        if (try_take(room_now)) return room_now;
    }
    return 0;
}

// Returns what the parent is to be given: with a reserve of 100 and 130 held, giving 50 returns
// 30. `bytes` must not exceed what is held, or the unsigned count wraps.
std::size_t MemoryBudget::give_here(std::size_t bytes) {
    if (reserve_ == 0) {
        used_.fetch_sub(bytes);
        return bytes;
    }
    std::lock_guard lock(level_mutex_);
    const auto held = used_.load();
    used_.store(held - bytes);
    return above(held) - above(held - bytes);
}

// May push a level past its capacity; ordinary takings there are then refused until enough is
// given back.
void MemoryBudget::force_take(std::size_t bytes) {
    if (bytes == 0) return;
    std::size_t up = bytes;
    if (reserve_ == 0) {
        note_peak(used_.fetch_add(bytes) + bytes);
    } else {
        std::lock_guard lock(level_mutex_);
        const auto held = used_.load();
        used_.store(held + bytes);
        note_peak(held + bytes);
        up = above(held + bytes) - above(held);
    }
    if (parent_ && up > 0) parent_->force_take(up);
}

void MemoryBudget::give_back(std::size_t bytes) {
    if (bytes == 0) return;
    given_back_.fetch_add(bytes, std::memory_order_relaxed);
    const auto up = give_here(bytes);
    // Above first: a waiter woken here finds the room it needs there too.
    if (parent_ && up > 0) parent_->give_back(up);
    if (waiting_.load() > 0) wake_waiters();
}

const MemoryBudget* MemoryBudget::full_level(std::size_t bytes) const { return full_level(bytes, light_with(bytes)); }

const MemoryBudget* MemoryBudget::full_level(std::size_t bytes, bool light) const {
    for (const MemoryBudget* level = this; level && bytes > 0; level = level->parent_.get()) {
        const auto held = level->used();
        if (held + bytes > level->limit(light)) return level;
        // The same sum as in a real taking: what fits in this level's reserve is not asked of the
        // next, and the walk ends once nothing is left to ask.
        bytes = level->above(held + bytes) - level->above(held);
    }
    return nullptr;
}

void MemoryBudget::when_room(std::function<void()> wake, std::size_t bytes) {
    // The wait is registered on the level that is full, which may be an ancestor, since that is
    // where bytes must come back.
    auto* full = const_cast<MemoryBudget*>(full_level(bytes));
    if (!full) {
        wake();
        return;
    }
    {
        std::lock_guard lock(full->waiters_mutex_);
        full->waiters_.push_back(std::move(wake));
        full->waiting_.fetch_add(1);
    }
    // Bytes given back between the look and the registration would have found no one waiting.
    if (!full_level(bytes)) full->wake_waiters();
}

// Wakes everyone, whatever the amount given back, so a woken waiter must try again and may find no
// room.
void MemoryBudget::wake_waiters() {
    std::vector<std::function<void()>> woken;
    {
        std::lock_guard lock(waiters_mutex_);
        woken.swap(waiters_);
        waiting_.store(0);
    }
    // Run outside the lock, so a wake may call when_room again. It can run inside a hold's
    // destructor or noexcept move, where an exception would end the process.
    for (auto& wake : woken) wake();
}

MemoryHold::MemoryHold(MemoryHold&& other) noexcept
    : budget_(std::move(other.budget_)),
      bytes_(std::exchange(other.bytes_, 0)),
      turn_(std::move(other.turn_)),
      with_(std::move(other.with_)) {}

MemoryHold& MemoryHold::operator=(MemoryHold&& other) noexcept {
    if (this != &other) {
        // What this hold had goes back first; without the self check above, assigning a hold to
        // itself would give its bytes away.
        reset();
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
        turn_ = std::move(other.turn_);
        with_ = std::move(other.with_);
    }
    return *this;
}

void MemoryHold::resize(std::size_t bytes) {
    if (!budget_) return;
    if (bytes > bytes_)
        budget_->force_take(bytes - bytes_);
    else
        budget_->give_back(bytes_ - bytes);
    bytes_ = bytes;
}

// A refusal, or a hold without a budget, leaves the size as it was.
bool MemoryHold::try_grow(std::size_t more) {
    if (!budget_ || !budget_->try_take(more)) return false;
    bytes_ += more;
    return true;
}

// The budget's count stays the same: 100 split by 30 leaves 70 here and 30 in the part. Both share
// the turn, which ends when the last of them lets go.
MemoryHold MemoryHold::split(std::size_t bytes) {
    bytes = std::min(bytes, bytes_);
    bytes_ -= bytes;
    MemoryHold part(budget_, bytes, turn_);
    part.with_ = with_;
    return part;
}

void MemoryHold::reset() {
    // Budget and bytes are cleared before give_back runs, so a wake that reaches this hold finds
    // it empty and a second reset gives nothing back twice.
    if (auto budget = std::move(budget_)) budget->give_back(std::exchange(bytes_, 0));
    bytes_ = 0;
    turn_.reset();
    with_.reset();
}

}  // namespace velk
