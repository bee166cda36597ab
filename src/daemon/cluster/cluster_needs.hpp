#pragma once
// What the cluster module, its bridge to the daemon and its settings sync reach of the domains'
// parts; what the node takes of the daemon itself is in node_start_parts.hpp.
#include <memory>
#include <string_view>

#include "daemon/cluster/own_metadata.hpp"
#include "daemon/core/module_needs.hpp"

namespace velk {
class CliVersion;
class ClusterLink;
class LocalAddressList;
class SharedConfig;
class StopRequests;
class TaskScope;
namespace db {
class Database;
}
namespace metrics {
class PublishedHostMetrics;
}
namespace sessions {
class SessionAttachments;
struct SessionChannels;
class SessionControl;
class SessionInput;
class SessionLookups;
class SessionMirrors;
class SessionOwnership;
class PreviousRun;
}  // namespace sessions
}  // namespace velk

namespace velk::cluster {

struct ClusterChannels;
class IntroductionSlot;
class SaveSlot;
class TunnelIdentitySlot;

struct ClusterNeeds {
    // This module's name as the server of its peer kinds (server= in peer_message.wire).
    static constexpr std::string_view peer_server = "cluster";
    std::shared_ptr<ClusterChannels> channels;
    // A peer's snapshot ends the local copies of sessions it no longer lists.
    std::shared_ptr<sessions::SessionChannels> session_channels;
    // Which sessions live here (a removal of one is refused, a copy of one is kept), and their
    // output a peer follows.
    std::shared_ptr<const sessions::SessionLookups> session_lookups;
    // The link this node's sessions travel on, and the runs of this node before this one.
    std::shared_ptr<sessions::SessionOwnership> session_ownership;
    // The copies of other nodes' sessions, and the announcements again of this node's own; a
    // reassertion runs on the table's executor.
    std::shared_ptr<sessions::SessionMirrors> session_mirrors;
    std::shared_ptr<sessions::SessionControl> session_control;
    // Who follows a session's output, and what a peer's client types into one.
    std::shared_ptr<sessions::SessionAttachments> session_attachments;
    std::shared_ptr<sessions::SessionInput> session_input;
    // What each hello says of this node: its addresses and its relay endpoint.
    std::shared_ptr<LocalAddressList> local_addresses;
    std::shared_ptr<TunnelIdentitySlot> tunnel_identity;
    // The news of new members, and the config.toml writes of the entries it remembers.
    std::shared_ptr<IntroductionSlot> introductions;
    std::shared_ptr<SaveSlot> config_saves;
    // The commands this node offers, told to a peer that links, on the link as it stands; the
    // settings a member sends, saved here.
    std::shared_ptr<SharedConfig> config;
    std::shared_ptr<ClusterLink> cluster;
    // Where the introductions of linked members run, and the restart a synced tunnel switch asks.
    std::shared_ptr<TaskScope> tasks;
    std::shared_ptr<StopRequests> stop;
    // This host's figures, announced to the members.
    std::shared_ptr<metrics::PublishedHostMetrics> host_metrics;
    // Where the peers known to speak TLS, their pinned certificates, the removal marks and the
    // removed members are kept; none when no database is open.
    std::shared_ptr<db::Database> database;
    // The command-line tool's version, kept fresh and announced.
    std::shared_ptr<CliVersion> cli_version;
    // What each hello and the metadata say of this node.
    OwnMetadataSources own;
    // The previous run's sessions, marked removed at the node's start; none in a test.
    std::shared_ptr<sessions::PreviousRun> previous_run;
};

}  // namespace velk::cluster
