#pragma once
// The update domain's broadcast channels: a newer release a peer announced, and the progress
// messages of an update under way.
#include "daemon/core/daemon_context.hpp"

namespace velk::update {

struct UpdateChannels {
    BroadcastSender<UpdateAnnouncement> remote_update_available_tx{kSignalChannelCapacity};
    BroadcastSender<Announced<ServerMessagePtr>> update_ack_tx{kEventChannelCapacity};
};

inline UpdateChannels& update_channels(const DaemonContext& daemon) {
    return required_part(daemon.parts.update_channels, "update channels");
}

}  // namespace velk::update
