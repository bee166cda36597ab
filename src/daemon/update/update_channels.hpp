#pragma once
// The update domain's broadcast channels: a newer release a peer announced, and the progress
// messages of an update under way.
#include "daemon/core/broadcast.hpp"
#include "daemon/core/channel_capacities.hpp"
#include "daemon/core/channel_payloads.hpp"

namespace velk::update {

struct UpdateChannels {
    BroadcastSender<UpdateAnnouncement> remote_update_available_tx{kSignalChannelCapacity};
    BroadcastSender<Announced<ServerMessagePtr>> update_ack_tx{kEventChannelCapacity};
};

}  // namespace velk::update
