#pragma once
// A request whose answer may be large (`large` in the schema: a history, an export, a file) is
// served once it has a turn among the few such builds its connection and the daemon run at once
// (the session tokens' apart from the full token's, so that a token's flood never holds the
// operator back) and room for its answer in its asker's budget. A handler that learns its answer
// is larger than that room (a file's size) asks for more before it builds it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "daemon/core/async_semaphore.hpp"
#include "daemon/core/daemon_memory.hpp"
#include "daemon/core/memory_budget.hpp"
#include "util/awaitable.hpp"

namespace velk::rpc {

struct ConnectionContext;

inline constexpr std::size_t kAnswerRoom = 4 * kMiB;
inline constexpr auto kAnswerRoomWait = std::chrono::seconds(10);
inline constexpr std::size_t kLargeBuildsPerConnection = 2;
inline constexpr std::size_t kLargeBuildsOfTokens = 2;
inline constexpr std::size_t kLargeBuildsOfOperator = 2;
// What a client is told when no room came for its answer within the wait.
inline constexpr std::string_view kNoAnswerRoom =
    "no room for the answer: this connection holds as much as it may; read what it was sent and ask again";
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

// A large answer's turn, held while it is built and handed on.
struct AnswerTurn {
    AsyncSemaphore::Permit connection;
    AsyncSemaphore::Permit daemon;
    MemoryHold room;
};

// Waits for `room` bytes of room (up to kAnswerRoomWait), then for a turn of the connection's
// (when it has turns of its own) and of the daemon's, and takes the room with the turn: nothing
// when no room came. `request_bytes` of `memory` are the request's own message (MemoryBudget's
// `besides`).
boost::asio::awaitable<std::optional<AnswerTurn>> take_answer_turn(std::shared_ptr<MemoryBudget> memory,
                                                                   std::shared_ptr<AsyncSemaphore> connection,
                                                                   std::shared_ptr<AsyncSemaphore> daemon,
                                                                   std::size_t room = kAnswerRoom,
                                                                   std::size_t request_bytes = 0);

// Grows the room of the answer being built (`room`, the request's) to `bytes`, waiting up to
// kAnswerRoomWait; false when no room came. True at once for a request that has no room (a kind
// that is not large, or an asker without a budget).
boost::asio::awaitable<bool> grow_answer_room(MemoryHold* room, std::size_t bytes);

}  // namespace velk::rpc
