#pragma once
// Every request's answer takes its room of its connection's budget before it is made, whatever
// its kind: as much as the file it reads or the session it exports will take where that is told
// beforehand, else as much as the last answer of its kind took and what the changes since could
// add (core/answer_sizes.hpp). The room goes with the answer's messages until they are written.
// An answer larger than the connection may hold is made in the daemon's oversize room, one at a
// time; one that finds no room within the wait is refused with its family's error.
//
// A request whose answer may be large besides (`large` in the schema: a history, an export, a
// file) is served once it has a turn among the few such builds its connection and the daemon run
// at once (the session tokens' apart from the full token's, so that a token's flood never holds
// the operator back). A handler that learns its answer is larger than its room (a file's size)
// asks for more before it builds it.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "daemon/core/async_semaphore.hpp"
#include "daemon/core/daemon_memory.hpp"
#include "daemon/core/memory_budget.hpp"
#include "daemon/core/room_wait.hpp"
#include "util/awaitable.hpp"

namespace velk::rpc {

// What an answer nothing tells the size of is taken to need; and a large one at least.
inline constexpr std::size_t kSmallAnswer = 64 * kKiB;
inline constexpr std::size_t kAnswerRoom = 4 * kMiB;
inline constexpr std::size_t kLargeBuildsPerConnection = 2;
inline constexpr std::size_t kLargeBuildsOfTokens = 2;
inline constexpr std::size_t kLargeBuildsOfOperator = 2;
// What a client is told when no room came for its answer within the wait.
inline constexpr std::string_view kNoAnswerRoom =
    "no room for the answer: this connection holds as much as it may; read what it was sent and ask again";
// ... when its answer is larger than the daemon holds of any one answer.
inline constexpr std::string_view kAnswerTooLarge =
    "the answer is too large: it is more than the daemon holds of any one answer";
// What a new connection is told when no room came for the messages every connection is sent first.
inline constexpr std::string_view kNoFirstRoom =
    "no room for a new connection's first messages: the daemon's clients hold as much as they may; connect again later";

// The daemon's turns for large answers.
class LargeBuilds {
public:
    LargeBuilds()
        : operator_(std::make_shared<AsyncSemaphore>(kLargeBuildsOfOperator)),
          tokens_(std::make_shared<AsyncSemaphore>(kLargeBuildsOfTokens)) {}
    const std::shared_ptr<AsyncSemaphore>& of(bool session_token) const { return session_token ? tokens_ : operator_; }

private:
    std::shared_ptr<AsyncSemaphore> operator_, tokens_;
};

// A large answer's turns, held while it is built; given back while it waits for more room.
struct AnswerTurns {
    AsyncSemaphore::Permit connection;
    AsyncSemaphore::Permit daemon;
    // Where they are taken again.
    std::shared_ptr<AsyncSemaphore> of_connection, of_daemon;
};

// The room of the answer being made, while its request is served.
struct AnswerRoom {
    MemoryHold hold;
    // Sent by the handler itself as it went (a list written straight to the client), of the room.
    std::size_t sent = 0;
    // Ends the connection, should the answer hold the oversize room's turn too long.
    std::function<void()> cut;
    // The turns its build holds, if it is a large one.
    AnswerTurns* turns = nullptr;
    // `bytes` of the room for a message the handler sends itself, more taken when it has less:
    // the message is made already.
    MemoryHold take(std::size_t bytes);
};

// Grows the room of the answer being built to `bytes`, waiting as room waits, its build's turns
// given back meanwhile: what it waits for may be its own connection's unread answers, and the
// other builds would wait on those too. False when no room came. True at once for a request that
// has no room (its asker has no budget).
boost::asio::awaitable<bool> grow_answer_room(AnswerRoom* room, std::size_t bytes);

}  // namespace velk::rpc
