#pragma once
// The cluster's broadcast channels to this node's clients: its role, its status, a snapshot
// taken in, a fresh host-metrics sample (clients are sent a new ClusterStatus) and the shared
// preferences.
#include <memory>
#include <vector>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/channel_capacities.hpp"
#include "daemon/core/channel_payloads.hpp"
#include "util/uuid.hpp"

namespace velk::cluster {

// The projects and teams a snapshot taken in added or changed here.
struct SnapshotChanges {
    std::vector<Uuid> projects;
    std::vector<Uuid> teams;
    bool continued = false;  // the rest of a push that waited for a client's room
};
using SnapshotChangesPtr = std::shared_ptr<const SnapshotChanges>;

struct ClusterChannels {
    BroadcastSender<Signal> cluster_role_tx{kSignalChannelCapacity};
    BroadcastSender<Signal> cluster_status_tx{kSignalChannelCapacity};
    BroadcastSender<SnapshotChangesPtr> snapshot_tx{kSignalChannelCapacity};
    BroadcastSender<Signal> node_metrics_changed_tx{kSignalChannelCapacity};
    BroadcastSender<ClusterPreferencesPtr> cluster_preferences_tx{kSignalChannelCapacity};
};

}  // namespace velk::cluster
