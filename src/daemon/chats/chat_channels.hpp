#pragma once
// The chats domain's broadcast channel: the ready-made messages every client is sent about chats.
#include "daemon/core/daemon_context.hpp"

namespace velk::chats {

struct ChatChannels {
    BroadcastSender<Announced<ServerMessagePtr>> chat_change_tx{kChatChannelCapacity};
};

inline ChatChannels& chat_channels(const DaemonContext& daemon) {
    return required_part(daemon.parts.chat_channels, "chat channels");
}

}  // namespace velk::chats
