/*
 * Splits pieces off an answer's held memory, growing it on demand; a growth that must wait drops
 * its build turns first and retakes them afterwards.
 */
#include "daemon/rpc/answer_room.hpp"

namespace velk::rpc {

MemoryHold AnswerRoom::take(std::size_t bytes) {
    if (hold.bytes() < bytes) hold.resize(bytes);
    sent += bytes;
    return hold.split(bytes);
}

boost::asio::awaitable<bool> grow_answer_room(AnswerRoom* room, std::size_t bytes) {
    // Only the shortfall is asked for: 4 MiB held and 10 wanted means 6 more.
    if (!room || !room->hold || room->hold.bytes() >= bytes) co_return true;
    const std::size_t more = bytes - room->hold.bytes();
    if (room->hold.try_grow(more)) co_return true;
    auto* turns = room->turns;
    const bool had_connection = turns && turns->of_connection && turns->connection.held();
    const bool had_daemon = turns && turns->of_daemon && turns->daemon.held();
    if (turns) {
        turns->connection.reset();
        turns->daemon.reset();
    }
    RoomWait wait;
    wait.cut = room->cut;
    const auto outcome = co_await take_room(room->hold, more, std::move(wait));
    // On refusal the turns stay given back, so the caller goes on without them.
    if (outcome != RoomOutcome::taken) co_return false;
    // Taken in the order every build takes them.
    if (had_connection) turns->connection = co_await turns->of_connection->acquire();
    if (had_daemon) turns->daemon = co_await turns->of_daemon->acquire();
    co_return true;
}

}  // namespace velk::rpc
