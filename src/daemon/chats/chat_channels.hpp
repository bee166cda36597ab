#pragma once
// The chats domain's broadcast channel: the ready-made messages every client is sent about chats.
#include "daemon/core/broadcast.hpp"
#include "daemon/core/channel_capacities.hpp"
#include "daemon/core/channel_payloads.hpp"

namespace velk::chats {

struct ChatChannels {
    BroadcastSender<Announced<ServerMessagePtr>> chat_change_tx{kChatChannelCapacity};
};

}  // namespace velk::chats
