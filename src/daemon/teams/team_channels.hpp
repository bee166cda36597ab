#pragma once
// The teams domain's broadcast channel: every team changed or removed here or by a peer.
#include "daemon/core/daemon_context.hpp"

namespace velk::teams {

struct TeamChannels {
    BroadcastSender<TeamChange> team_change_tx{kEventChannelCapacity};
};

inline TeamChannels& team_channels(const DaemonContext& daemon) {
    return required_part(daemon.parts.team_channels, "team channels");
}

}  // namespace velk::teams
