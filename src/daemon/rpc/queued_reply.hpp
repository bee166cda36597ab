#pragma once
// One reply on its way from the lane that served its request to the connection's loop, which
// sends it in order with the connection's output: encoded by the lane already, with the room it
// holds of the connection's budget until it is written, or a message the loop encodes itself.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "daemon/core/memory_budget.hpp"
#include "daemon/net/client_socket.hpp"
#include "daemon/rpc/async_queue.hpp"
#include "util/uuid.hpp"
#include "wire/server_message.hpp"

namespace velk::rpc {

struct QueuedReply {
    QueuedReply() = default;
    QueuedReply(wire::ServerMessage m) : message(std::move(m)) {}  // NOLINT: a message is a reply

    // To encode, when it is not encoded yet.
    std::optional<wire::ServerMessage> message;
    net::WsMessage encoded;
    // A history's session and the last output it holds: the loop sends none older after it.
    std::optional<std::pair<Uuid, std::uint64_t>> history;
    MemoryHold room;
};

using QueuedReplies = std::vector<QueuedReply>;
using ReplySender = QueueSender<QueuedReply>;

// `message` encoded as its connection's socket takes it: a text, or the binary frame of session
// output. Throws when it cannot be encoded.
QueuedReply encode_reply(const wire::ServerMessage& message);

}  // namespace velk::rpc
