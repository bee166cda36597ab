#pragma once
// The SSH domain's broadcast channel: raised whenever saved SSH records change here or arrive
// from a peer, so every client connection is sent both lists again.
#include "daemon/core/broadcast.hpp"
#include "daemon/core/channel_payloads.hpp"
#include "daemon/core/daemon_context.hpp"

namespace velk::ssh {

struct SshEvents {
    BroadcastSender<Signal> changed{kSignalChannelCapacity};
};

inline BroadcastSender<Signal>& ssh_changed_channel(DaemonContext& daemon) {
    return required_part(daemon.parts.ssh_events, "SSH events").changed;
}

}  // namespace velk::ssh
