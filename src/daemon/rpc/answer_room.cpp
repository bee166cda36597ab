#include "daemon/rpc/answer_room.hpp"

namespace velk::rpc {

MemoryHold AnswerRoom::take(std::size_t bytes) {
    if (hold.bytes() < bytes) hold.resize(bytes);
    sent += bytes;
    return hold.split(bytes);
}

boost::asio::awaitable<bool> grow_answer_room(AnswerRoom* room, std::size_t bytes) {
    if (!room || !room->hold || room->hold.bytes() >= bytes) co_return true;
    RoomWait wait;
    wait.cut = room->cut;
    const auto outcome = co_await take_room(room->hold, bytes - room->hold.bytes(), std::move(wait));
    co_return outcome == RoomOutcome::taken;
}

}  // namespace velk::rpc
