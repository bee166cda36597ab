#pragma once
// The one wait for room, which every path that holds bytes for someone goes through: a message
// read piece by piece, an answer before it is made, what is sent first to a new connection, a
// peer's frame, a peer's answer. It waits while the level that has no room gives bytes back, and
// gives up once that level has given nothing back for a while: its holders do not read, and room
// will not come. A holder that has no room is then not read further, or its request is refused.
//
// What is larger than its holder's budget may hold at all waits for the turn of its tree's oversize
// room (oversize_room.hpp) and is held there.
#include <chrono>
#include <cstddef>
#include <functional>

#include "daemon/core/memory_budget.hpp"
#include "util/awaitable.hpp"

namespace velk {

// How long a wait goes on while the level that has no room gives nothing back.
inline constexpr std::chrono::seconds kRoomQuiet{10};

struct RoomWait {
    using Clock = std::chrono::steady_clock;
    Clock::duration quiet = kRoomQuiet;
    // The latest it waits till, whether room drains or not.
    Clock::time_point end = Clock::time_point::max();
    // Frees room of its own accord (answers kept to be sent again give way): whether it did.
    std::function<bool(std::size_t bytes)> give_way;
    // Whether the wait is no longer worth it (its socket closed, its asker gave it up).
    std::function<bool()> given_up;
    // Ends the holder (its connection, its link), should it hold the oversize room's turn past
    // its time while another waits; none: it is not cut.
    std::function<void()> cut;
    // Whether what is most of its budget, and finds the rest held by its holder's own other
    // holdings, goes to the oversize room rather than wait for them: a message being read, whose
    // sender reads its answers only once it has sent it.
    bool most_is_oversize = false;
    // Whether what holds a part of itself already and finds a level above its budget full goes to
    // the oversize room rather than wait there: items that each hold a part (messages read piece
    // by piece on many connections) would wait on one another for the rest, and what comes and
    // goes at that level beside them would keep each wait from ever giving up.
    bool part_is_oversize = false;
};

enum class RoomOutcome {
    taken,
    ran_out,    // no room came within the wait, or it was given up
    too_large,  // larger than even the oversize room (or its tree keeps none)
};

// Grows `hold` (of a budget, maybe holding nothing yet) by `bytes` once there is room: at every
// level of its budget, or, for more than that budget may hold, in the oversize room, where the
// hold then moves. Unchanged unless taken.
boost::asio::awaitable<RoomOutcome> take_room(Lasting<MemoryHold> hold, std::size_t bytes, RoomWait wait);

// `hold` made to hold `bytes` in all at once, for what is made already: grown in its budget when
// there is room, or, when that is more than its budget may hold at all, moved to the oversize room
// when its turn is free (`cut` as RoomWait's); shrunk when it holds more. False, unchanged, when
// none of these.
bool hold_now(MemoryHold& hold, std::size_t bytes, std::function<void()> cut = nullptr);

}  // namespace velk
