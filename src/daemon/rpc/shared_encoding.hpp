#pragma once
// Broadcast events are the same for every connection: their JSON text is built once and shared.
#include <functional>
#include <memory>
#include <string>

#include "wire/server_message.hpp"

namespace velk::rpc {

// The text of the message built for the event `key` (the event's shared payload). The first
// connection to ask encodes it; the others get the same text while it is among the recent ones.
// Throws what the encoder throws.
std::shared_ptr<const std::string> shared_event_text(const std::shared_ptr<const void>& key,
                                                     const std::function<wire::ServerMessage()>& build);

}  // namespace velk::rpc
