#pragma once
// What a request handler answers: the messages for the requesting client, in order.
#include <vector>

#include "wire/server_message.hpp"

namespace velk::rpc {

using Replies = std::vector<wire::ServerMessage>;

}  // namespace velk::rpc
