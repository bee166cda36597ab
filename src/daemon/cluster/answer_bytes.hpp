#pragma once
// What the replies to a request a peer forwarded will take (their JSON array), where that is
// known cheaply before they are made: a file read's by the file's size, a chunk's by its length,
// a session's history or export by what the session holds in memory. What its database holds of
// a session is not known so: the size then is the least the answer takes.

#include <cstddef>
#include <memory>
#include <optional>

#include "daemon/cluster/parts/node_host.hpp"
#include "util/awaitable.hpp"
#include "wire/client_message.hpp"

namespace velk::sessions {
class SessionLookups;
}

namespace velk::cluster {

using AnswerSize = NodeHost::AnswerBytes;

// Nothing for a request whose answer's size is not known so.
boost::asio::awaitable<std::optional<AnswerSize>> forwarded_answer_bytes(
    std::shared_ptr<const sessions::SessionLookups> lookups, wire::ClientMessage request);

}  // namespace velk::cluster
