#pragma once
// The SSH domain's broadcast channel: raised whenever saved SSH records change here or arrive
// from a peer, so every client connection is sent both lists again.
#include "daemon/core/broadcast.hpp"
#include "daemon/core/channel_capacities.hpp"
#include "daemon/core/channel_payloads.hpp"

namespace velk::ssh {

struct SshEvents {
    BroadcastSender<Signal> changed{kSignalChannelCapacity};
};

}  // namespace velk::ssh
