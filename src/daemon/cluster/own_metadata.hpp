#pragma once
// What this node tells its peers and its clients about itself: name, build, where clients reach
// it, session defaults, commands and what it can hand out for updates.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wire/cluster.hpp"

namespace velk {
class CliVersion;
class LocalAddressList;
class SharedConfig;
struct DaemonConfig;
struct ExecutableFacts;
struct NodeCommand;
}  // namespace velk

namespace velk::cluster {

// The cluster section's name, else the configuration's, else the host name.
std::optional<std::string> own_display_name(const DaemonConfig& config);
// The one address this daemon binds, when it binds one the peer port listens on alone (not every
// address, and not 127.0.0.1, for which the peer port listens on every address).
std::optional<std::string> bound_host(const DaemonConfig& config);
// Where clients reach this node: VELKD_ADVERTISE_ADDRESS as written; else the host of the first
// configured advertise address with the client port; else the bound host (bound_host); else the
// first detected address other than 127.0.0.1 (that one when there is none) with the client port.
std::string own_advertise_address(const DaemonConfig& config, const std::vector<std::string>& local_addresses);
std::vector<wire::NodeCommand> wire_commands(const std::vector<NodeCommand>& commands);

// The relay endpoint this node is reached at when it has a tunnel identity: set at start-up,
// before the node runs, and told in every hello and in the cluster settings.
struct OwnTunnelIdentity {
    std::optional<std::string> endpoint_id;
    std::optional<std::string> relay_url;
};
class TunnelIdentitySlot {
public:
    OwnTunnelIdentity get() const {
        std::lock_guard lock(mutex_);
        return identity_;
    }
    void set(OwnTunnelIdentity identity) {
        std::lock_guard lock(mutex_);
        identity_ = std::move(identity);
    }

private:
    mutable std::mutex mutex_;
    OwnTunnelIdentity identity_;
};

// Where this node's own metadata is read from.
struct OwnMetadataSources {
    std::shared_ptr<SharedConfig> config;
    std::shared_ptr<LocalAddressList> local_addresses;
    std::shared_ptr<TunnelIdentitySlot> tunnel_identity;
    std::shared_ptr<ExecutableFacts> executable;
    std::shared_ptr<CliVersion> cli_version;
    bool tls_enabled = false;
};

// Read afresh each time, so that a hello carries what holds when it is sent. Its digest is the one
// known by now: what announces it waits for `daemon_hash` first.
wire::NodeMetadata own_node_metadata(const OwnMetadataSources& own, std::optional<std::string> advertise_address);

}  // namespace velk::cluster
