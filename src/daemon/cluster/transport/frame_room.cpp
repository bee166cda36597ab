/*
 * Grows a single memory hold to the size a frame needs, at once if the budget allows, otherwise by
 * waiting for room.
 */
#include "daemon/cluster/transport/frame_room.hpp"

#include <string>

#include "daemon/core/room_wait.hpp"
#include "util/error.hpp"

namespace velk::cluster {

boost::asio::awaitable<void> FrameRoom::hold(std::size_t bytes) {
    // `bytes` is a total, not an increment: with 60 held, `hold(100)` asks for 40 more and
    // `hold(50)` changes nothing.
    if (bytes <= held_.bytes()) co_return;
    if (!held_) held_ = MemoryHold(budget_, 0);
    if (held_.try_grow(bytes - held_.bytes())) co_return;
    // Kept answers give way first.
    RoomWait wait;
    wait.give_way = give_way_;
    wait.cut = cut_;
    auto taking = take_room(held_, bytes - held_.bytes(), std::move(wait));
    const auto outcome = co_await std::move(taking);
    if (outcome != RoomOutcome::taken) throw Error("no room for a peer message of " + std::to_string(bytes) + " bytes");
}

}  // namespace velk::cluster
