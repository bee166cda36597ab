#include "daemon/sessions/history_snapshots.hpp"

#include <algorithm>

#include "daemon/core/one_shot.hpp"
#include "daemon/core/room_wait.hpp"

namespace velk::sessions {

namespace {

constexpr auto kKeptIdle = std::chrono::seconds(300);
constexpr std::size_t kKeptMost = 32;
// A snapshot this new stands for the session as it is now.
constexpr auto kFresh = std::chrono::seconds(2);

// The lines and the room they hold, which goes back when the last reader lets them go.
struct HeldLines {
    SharedLines lines;
    MemoryHold room;
};

SharedLines holding(SharedLines lines, std::shared_ptr<MemoryHold> room) {
    auto held = std::make_shared<HeldLines>();
    held->lines = std::move(lines);
    held->room = std::move(*room);
    held->room.resize(lines_bytes(*held->lines));
    const auto* raw = held->lines.get();
    return SharedLines(std::move(held), raw);
}

}  // namespace

std::size_t lines_bytes(const std::vector<std::string>& lines) {
    std::size_t bytes = lines.capacity() * sizeof(std::string);
    for (const auto& line : lines)
        if (line.capacity() > 15) bytes += line.capacity() + 1;  // past the string's own small buffer
    return bytes;
}

struct HistorySnapshots::Underway {
    OneShot done;
    std::optional<Snapshot> result;
};

HistorySnapshots::HistorySnapshots(std::shared_ptr<MemoryBudget> budget, std::size_t builds_at_once,
                                   Clock::duration room_wait)
    : budget_(std::move(budget)), builds_(std::make_shared<AsyncSemaphore>(builds_at_once)), room_wait_(room_wait) {}

SharedLines HistorySnapshots::lookup(const Uuid& id, std::uint16_t cols, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    auto it = kept_.find(Key{id, cols});
    if (it == kept_.end() || it->second.snapshot.generation != generation) return nullptr;
    it->second.last_used = Clock::now();
    return it->second.snapshot.lines;
}

std::size_t HistorySnapshots::kept() const {
    std::lock_guard lock(mutex_);
    return kept_.size();
}

boost::asio::awaitable<std::optional<Snapshot>> HistorySnapshots::get(Uuid id, std::uint16_t cols,
                                                                      std::uint64_t generation, std::size_t estimate,
                                                                      Build build) {
    expire();
    const Key key{id, cols};
    {
        std::lock_guard lock(mutex_);
        if (auto it = kept_.find(key); it != kept_.end()) {
            auto& kept = it->second;
            const auto now = Clock::now();
            if (kept.snapshot.generation == generation || now - kept.built < kFresh) {
                kept.last_used = now;
                co_return kept.snapshot;
            }
        }
    }
    std::shared_ptr<Underway> underway;
    bool builds = false;
    {
        std::lock_guard lock(mutex_);
        auto& slot = underway_[key];
        if (!slot) {
            slot = std::make_shared<Underway>();
            builds = true;
        }
        underway = slot;
    }
    if (!builds) {
        co_await underway->done.wait();
        co_return underway->result;
    }
    // Whatever becomes of the build, those waiting for it are let go.
    struct Finish {
        HistorySnapshots& self;
        Key key;
        std::shared_ptr<Underway> underway;
        ~Finish() {
            {
                std::lock_guard lock(self.mutex_);
                self.underway_.erase(key);
            }
            underway->done.fire();
        }
    } finish{*this, key, underway};
    underway->result = co_await build_now(key, estimate, std::move(build));
    co_return underway->result;
}

boost::asio::awaitable<std::optional<Snapshot>> HistorySnapshots::build_now(Key key, std::size_t estimate,
                                                                            Build build) {
    auto turn = co_await builds_->acquire();
    // A build larger than the whole budget waits for all of it; what it holds is counted as it grows.
    estimate = std::min(estimate, budget_->capacity());
    // Kept snapshots make room for a build before it waits for any.
    MemoryHold taken(budget_, 0);
    RoomWait wait;
    wait.quiet = room_wait_;
    wait.end = Clock::now() + room_wait_;
    wait.give_way = [this](std::size_t) { return drop_oldest(); };
    auto taking = take_room(taken, estimate, std::move(wait));
    if (co_await std::move(taking) != RoomOutcome::taken) co_return std::nullopt;
    auto room = std::make_shared<MemoryHold>(std::move(taken));
    Snapshot built = co_await build(room);
    built.lines = holding(std::move(built.lines), std::move(room));
    keep(key, built);
    co_return built;
}

void HistorySnapshots::keep(const Key& key, const Snapshot& snapshot) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    kept_[key] = Kept{snapshot, now, now};
}

bool HistorySnapshots::drop_oldest() {
    SharedLines dropped;  // let go outside the lock
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return false;
    auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
        return a.second.last_used < b.second.last_used;
    });
    dropped = std::move(oldest->second.snapshot.lines);
    kept_.erase(oldest);
    return true;
}

void HistorySnapshots::expire() {
    std::vector<SharedLines> dropped;
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (now - it->second.last_used > kKeptIdle) {
            dropped.push_back(std::move(it->second.snapshot.lines));
            it = kept_.erase(it);
        } else {
            ++it;
        }
    }
    while (kept_.size() > kKeptMost) {
        auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
            return a.second.last_used < b.second.last_used;
        });
        dropped.push_back(std::move(oldest->second.snapshot.lines));
        kept_.erase(oldest);
    }
}

}  // namespace velk::sessions
