#pragma once
// What a frame being read from a peer takes of the peer's budget (core/memory_budget.hpp), taken
// before its bytes are read: room for the next piece, and for the whole frame once its header
// tells its size. A peer cannot make this node hold many large frames, as a large one waits until
// the others are given back; one larger than the peer's share waits for the daemon's oversize
// room (core/room_wait.hpp).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "daemon/core/memory_budget.hpp"
#include "util/awaitable.hpp"

namespace velk::cluster {

class FrameRoom {
public:
    // `give_way`, when given: frees room of the budget's own accord (answers kept to be sent
    // again): whether it did. `cut`: ends the link, should its frame hold the oversize room's turn
    // too long.
    explicit FrameRoom(std::shared_ptr<MemoryBudget> budget, std::function<bool(std::size_t)> give_way = {},
                       std::function<void()> cut = {})
        : budget_(std::move(budget)), give_way_(std::move(give_way)), cut_(std::move(cut)) {}

    // The frame being read is to take `bytes` (what came of it and what is to come next). Throws
    // "no room for a peer message of N bytes" when no room came within the wait.
    boost::asio::awaitable<void> hold(std::size_t bytes);
    // The frame is read: its room goes with it, and the next one starts from nothing.
    MemoryHold handed() { return std::move(held_); }
    void reset() { held_.reset(); }
    std::size_t held() const { return held_.bytes(); }

private:
    std::shared_ptr<MemoryBudget> budget_;
    std::function<bool(std::size_t)> give_way_;
    std::function<void()> cut_;
    MemoryHold held_;
};

}  // namespace velk::cluster
