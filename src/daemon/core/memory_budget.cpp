#include "daemon/core/memory_budget.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace velk {

namespace asio = boost::asio;

std::shared_ptr<MemoryBudget> MemoryBudget::make(std::string name, std::size_t capacity,
                                                 std::shared_ptr<MemoryBudget> parent) {
    return std::shared_ptr<MemoryBudget>(new MemoryBudget(std::move(name), capacity, std::move(parent)));
}

MemoryBudget::MemoryBudget(std::string name, std::size_t capacity, std::shared_ptr<MemoryBudget> parent)
    : name_(std::move(name)), capacity_(capacity), parent_(std::move(parent)) {}

void MemoryBudget::add(std::size_t bytes) {
    const auto now = used_.fetch_add(bytes) + bytes;
    auto peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

bool MemoryBudget::try_take(std::size_t bytes, std::size_t besides) {
    if (bytes == 0) return true;
    // Level by level from here up; a level without room hands back what the ones below took.
    MemoryBudget* level = this;
    for (; level; level = level->parent_.get()) {
        auto held = level->used_.load();
        bool taken = false;
        while (level->fits(held, bytes, besides)) {
            if (level->used_.compare_exchange_weak(held, held + bytes)) {
                taken = true;
                break;
            }
        }
        if (!taken) break;
        auto peak = level->peak_.load(std::memory_order_relaxed);
        while (held + bytes > peak &&
               !level->peak_.compare_exchange_weak(peak, held + bytes, std::memory_order_relaxed)) {
        }
    }
    if (!level) return true;
    for (MemoryBudget* below = this; below != level; below = below->parent_.get()) {
        below->used_.fetch_sub(bytes);
        if (below->waiting_.load() > 0) below->wake_waiters();
    }
    return false;
}

std::size_t MemoryBudget::take_up_to(std::size_t bytes) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::size_t room = bytes;
        for (const MemoryBudget* level = this; level; level = level->parent_.get()) {
            const auto held = level->used();
            room = std::min(room, held >= level->capacity_ ? 0 : level->capacity_ - held);
        }
        if (room == 0) return 0;
        // Within every level's capacity, so the empty-level grant never applies to it.
        if (try_take(room)) return room;
    }
    return 0;
}

void MemoryBudget::force_take(std::size_t bytes) {
    if (bytes == 0) return;
    for (MemoryBudget* level = this; level; level = level->parent_.get()) level->add(bytes);
}

void MemoryBudget::give_back(std::size_t bytes) {
    if (bytes == 0) return;
    for (MemoryBudget* level = this; level; level = level->parent_.get()) {
        level->given_back_.fetch_add(bytes, std::memory_order_relaxed);
        level->used_.fetch_sub(bytes);
        if (level->waiting_.load() > 0) level->wake_waiters();
    }
}

bool MemoryBudget::has_room(std::size_t bytes) const { return full_level(bytes) == nullptr; }

const MemoryBudget* MemoryBudget::full_level(std::size_t bytes, std::size_t besides) const {
    for (const MemoryBudget* level = this; level; level = level->parent_.get())
        if (!level->fits(level->used(), bytes, besides)) return level;
    return nullptr;
}

bool MemoryBudget::has_room_or_floor(std::size_t floor, std::size_t besides) const {
    return used() - std::min(used(), besides) < floor || !full_level(1, besides);
}

void MemoryBudget::when_room(std::function<void()> wake, std::size_t bytes) {
    auto* full = const_cast<MemoryBudget*>(full_level(bytes));
    if (!full) {
        wake();
        return;
    }
    {
        std::lock_guard lock(full->mutex_);
        full->waiters_.push_back(std::move(wake));
        full->waiting_.fetch_add(1);
    }
    // Bytes given back between the look and the registration would have found no one waiting.
    if (!full->full_level(bytes)) full->wake_waiters();
}

void MemoryBudget::wake_waiters() {
    std::vector<std::function<void()>> woken;
    {
        std::lock_guard lock(mutex_);
        woken.swap(waiters_);
        waiting_.store(0);
    }
    for (auto& wake : woken) wake();
}

boost::asio::awaitable<bool> MemoryBudget::take(std::size_t bytes, Clock::time_point deadline, std::size_t besides) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    while (true) {
        if (try_take(bytes, besides)) co_return true;
        if (Clock::now() >= deadline) co_return false;
        timer->expires_at(deadline);
        auto* full = const_cast<MemoryBudget*>(full_level(bytes, besides));
        if (!full) continue;
        {
            std::lock_guard lock(full->mutex_);
            full->waiters_.push_back([weak = std::weak_ptr<asio::steady_timer>(timer)] {
                if (auto t = weak.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
            });
            full->waiting_.fetch_add(1);
        }
        if (full->fits(full->used(), bytes, besides)) full->wake_waiters();
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_return false;
    }
}

MemoryHold::MemoryHold(MemoryHold&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryHold& MemoryHold::operator=(MemoryHold&& other) noexcept {
    if (this != &other) {
        reset();
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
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

bool MemoryHold::try_grow(std::size_t more) {
    if (!budget_ || !budget_->try_take(more)) return false;
    bytes_ += more;
    return true;
}

void MemoryHold::reset() {
    if (auto budget = std::move(budget_)) budget->give_back(std::exchange(bytes_, 0));
    bytes_ = 0;
}

boost::asio::awaitable<MemoryHold> hold_memory(std::shared_ptr<MemoryBudget> budget, std::size_t bytes,
                                               MemoryBudget::Clock::time_point deadline) {
    auto taking = budget->take(bytes, deadline);
    const bool taken = co_await std::move(taking);
    MemoryHold hold;
    if (taken) hold = MemoryHold(std::move(budget), bytes);
    co_return hold;
}

}  // namespace velk
