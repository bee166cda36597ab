#pragma once
// What members tell each other of the cluster's settings, the peer addresses those settings name,
// and the restart that makes a changed setting take effect.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/cluster/parts/peer_address.hpp"
#include "util/awaitable.hpp"
#include "wire/peer_message.hpp"

namespace velk {
class StopRequests;
class TaskScope;
struct DaemonConfig;
struct ClusterSection;
}  // namespace velk

namespace velk::cluster {

// What of a peer address names one member: its host, except on this machine, where members share
// the host and are told apart by their ports: on loopback (127.0.0.1:9300 and localhost:9300 are
// one), on an address of this machine's own interfaces (192.0.2.2:9300 and 192.0.2.2:9301 are two),
// and a loopback address other than 127.0.0.1 by its address (127.0.0.5:9300 and 127.0.0.6:9300 are two).
std::string address_member(const std::string& address);
// The same, with this machine's interface addresses given.
std::string address_member(const std::string& address, const std::set<std::string>& machine_hosts);

// What a node says of the cluster's members beside its settings: the certificate it serves (by its
// node id), and the adoptions and removals it knows (member_changes.hpp).
struct MembersWord {
    std::map<Uuid, std::string> own_certificate;
    std::map<Uuid, wire::MemberChange> changes;
};

// The SyncClusterConfig that tells peers this node's cluster settings.
wire::PeerMessage build_cluster_settings(const ClusterSection& section, std::vector<std::string> peers,
                                         const DaemonConfig& config, MembersWord members = {});

// Turns the tunnel on or off in `config`, as of `updated_at` (unix ms); turned on for the first time
// it gets a secret key of its own.
void set_tunnel_switch(DaemonConfig& config, bool enabled, std::int64_t updated_at);

// Stops the daemon after `delay` so that it starts again (a new process, or the service manager).
boost::asio::awaitable<void> restart_after(std::shared_ptr<StopRequests> stop, std::shared_ptr<TaskScope> tasks,
                                           std::chrono::milliseconds delay);

}  // namespace velk::cluster
