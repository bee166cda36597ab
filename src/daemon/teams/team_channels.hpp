#pragma once
// The teams domain's broadcast channel: every team changed or removed here or by a peer.
#include "daemon/core/broadcast.hpp"
#include "daemon/core/channel_capacities.hpp"
#include "daemon/core/channel_payloads.hpp"

namespace velk::teams {

struct TeamChannels {
    BroadcastSender<TeamChange> team_change_tx{kEventChannelCapacity};
};

}  // namespace velk::teams
