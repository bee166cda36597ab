#pragma once
// The rendered screens of sessions' histories that paging reads (a page of a generation, a tail
// of rows), built whole from the stored output. A build may take several times the session's
// output, so the memory of each is taken from the history budget before it starts, a few build
// at once in the daemon, and a request that comes while one is under way for the same session
// and width takes its result instead of building again. What a snapshot holds stays counted
// for as long as anything (the cache, a page being cut from it) holds it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/async_semaphore.hpp"
#include "daemon/core/memory_budget.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"

namespace velk::sessions {

using SharedLines = std::shared_ptr<const std::vector<std::string>>;

// Builds under way at once in the daemon: each may take a few times its session's output.
inline constexpr std::size_t kHistoryBuildsAtOnce = 2;

struct Snapshot {
    SharedLines lines;
    std::uint64_t generation = 0;
    std::uint16_t cols = 0;
};

// What a snapshot's lines hold in memory, about.
std::size_t lines_bytes(const std::vector<std::string>& lines);

class HistorySnapshots : public std::enable_shared_from_this<HistorySnapshots> {
public:
    using Clock = std::chrono::steady_clock;
    // Builds `room` (taken already) grows as it learns what it holds; its lines come back whole.
    using Build = std::function<boost::asio::awaitable<Snapshot>(std::shared_ptr<MemoryHold> room)>;

    // A build waits up to `room_wait` for its room.
    HistorySnapshots(std::shared_ptr<MemoryBudget> budget, std::size_t builds_at_once,
                     Clock::duration room_wait = std::chrono::seconds(10));

    // The kept snapshot of `generation`; nothing when it is not kept.
    SharedLines lookup(const Uuid& id, std::uint16_t cols, std::uint64_t generation);
    // The snapshot of (id, cols): the kept one of `generation` when there is one, else one kept
    // that was built a moment ago (whatever its generation: a flood would have every request
    // build anew), else the build under way, else a new build (of an `estimate` of bytes at
    // first); nothing when no room came for it within the wait.
    boost::asio::awaitable<std::optional<Snapshot>> get(Uuid id, std::uint16_t cols, std::uint64_t generation,
                                                        std::size_t estimate, Build build);
    // How many snapshots are kept.
    std::size_t kept() const;

private:
    struct Key {
        Uuid id;
        std::uint16_t cols;
        auto operator<=>(const Key&) const = default;
    };
    struct Kept {
        Snapshot snapshot;
        Clock::time_point built;
        Clock::time_point last_used;
    };
    struct Underway;

    boost::asio::awaitable<std::optional<Snapshot>> build_now(Key key, std::size_t estimate, Build build);
    void keep(const Key& key, const Snapshot& snapshot);
    // Drops the snapshot used longest ago; false when none is kept.
    bool drop_oldest();
    void expire();

    const std::shared_ptr<MemoryBudget> budget_;
    const std::shared_ptr<AsyncSemaphore> builds_;
    const Clock::duration room_wait_;
    mutable std::mutex mutex_;
    std::map<Key, Kept> kept_;
    std::map<Key, std::shared_ptr<Underway>> underway_;
};

}  // namespace velk::sessions
