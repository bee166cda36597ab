#pragma once
// The cluster's broadcast channels to this node's clients: its role, its status, a snapshot
// taken in, a fresh host-metrics sample (clients are sent a new ClusterStatus) and the shared
// preferences.
#include "daemon/core/daemon_context.hpp"

namespace velk::cluster {

struct ClusterChannels {
    BroadcastSender<Signal> cluster_role_tx{kSignalChannelCapacity};
    BroadcastSender<Signal> cluster_status_tx{kSignalChannelCapacity};
    BroadcastSender<Signal> snapshot_tx{kSignalChannelCapacity};
    BroadcastSender<Signal> node_metrics_changed_tx{kSignalChannelCapacity};
    BroadcastSender<ClusterPreferencesPtr> cluster_preferences_tx{kSignalChannelCapacity};
};

inline ClusterChannels& cluster_channels(const DaemonContext& daemon) { return daemon.domains.get<ClusterChannels>(); }

}  // namespace velk::cluster
