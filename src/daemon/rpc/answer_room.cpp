#include "daemon/rpc/answer_room.hpp"

namespace velk::rpc {

boost::asio::awaitable<std::optional<AnswerTurn>> take_answer_turn(std::shared_ptr<MemoryBudget> memory,
                                                                   std::shared_ptr<AsyncSemaphore> connection,
                                                                   std::shared_ptr<AsyncSemaphore> daemon,
                                                                   std::size_t room, std::size_t request_bytes) {
    while (true) {
        // Nothing is held while waiting for room: room held by requests that wait for a turn
        // would stand for answers not yet made, while the answers made take more than it. Each
        // wait has its own deadline: the room went to an answer built in the turn waited for.
        auto waiting = memory->take(room, MemoryBudget::Clock::now() + kAnswerRoomWait, request_bytes);
        if (!co_await std::move(waiting)) co_return std::nullopt;
        memory->give_back(room);
        AnswerTurn turn;
        if (connection) turn.connection = co_await connection->acquire();
        if (daemon) turn.daemon = co_await daemon->acquire();
        // The room is taken with the turn, so what the answers made before this one hold counts.
        if (memory->try_take(room, request_bytes)) {
            turn.room = MemoryHold(memory, room);
            co_return turn;
        }
    }
}

boost::asio::awaitable<bool> grow_answer_room(MemoryHold* room, std::size_t bytes) {
    if (!room || !*room || room->bytes() >= bytes) co_return true;
    if (room->try_grow(bytes - room->bytes())) co_return true;
    // Taken afresh rather than grown: an answer larger than a whole budget is let through once
    // nothing else is held there, and the room held so far must not stand in its way.
    auto budget = room->budget();
    room->reset();
    auto taking = budget->take(bytes, MemoryBudget::Clock::now() + kAnswerRoomWait);
    if (!co_await std::move(taking)) co_return false;
    *room = MemoryHold(std::move(budget), bytes);
    co_return true;
}

}  // namespace velk::rpc
