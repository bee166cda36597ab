#pragma once
// What a frame being read from a peer takes of the peer's budget (core/memory_budget.hpp), taken
// as its bytes come and before the rest of them is read: a peer cannot make this node hold many
// large frames, as a large one waits until the others are given back. A small frame is taken
// whatever the room: it is in hand already.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "daemon/core/memory_budget.hpp"
#include "util/awaitable.hpp"

namespace velk::cluster {

class FrameRoom {
public:
    static constexpr std::size_t kSmallFrame = 64u << 10;
    // How long the rest of a frame waits for room before the link is given up.
    static constexpr std::chrono::seconds kWait{20};

    // `give_way`, when given: frees room of the budget's own accord (answers kept to be sent
    // again): whether it did.
    explicit FrameRoom(std::shared_ptr<MemoryBudget> budget, std::function<bool(std::size_t)> give_way = {})
        : budget_(std::move(budget)), give_way_(std::move(give_way)) {}

    // The frame being read is known to take `bytes` (what came of it and what its header says
    // is to come). Throws "no room for a peer message of N bytes" when none came within kWait.
    boost::asio::awaitable<void> hold(std::size_t bytes);
    // The frame is read: its room goes with it, and the next one starts from nothing.
    MemoryHold handed() { return std::move(held_); }
    void reset() { held_.reset(); }
    std::size_t held() const { return held_.bytes(); }

private:
    std::shared_ptr<MemoryBudget> budget_;
    std::function<bool(std::size_t)> give_way_;
    MemoryHold held_;
};

}  // namespace velk::cluster
