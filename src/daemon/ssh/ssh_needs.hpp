#pragma once
// What the SSH requests, the replicated SSH records and the vault's key reach of the daemon.
#include <memory>

#include "daemon/core/module_needs.hpp"

namespace velk {
class ClusterLink;
class SharedConfig;
namespace db {
class Database;
}
namespace sessions {
class SessionControl;
class SessionLookups;
struct SessionBroadcasts;
struct SessionChannels;
}  // namespace sessions
}  // namespace velk

namespace velk::ssh {

struct SshEvents;
class SshRowWrites;

struct SshNeeds {
    std::shared_ptr<SharedConfig> config;
    // Absent when no database is open.
    std::shared_ptr<db::Database> database;
    // Where saved records replicate to.
    std::shared_ptr<ClusterLink> cluster;
    // Where an SSH connection's session starts and is found, announced there as any session,
    // and the news of its end; none on a daemon without a session table.
    std::shared_ptr<sessions::SessionControl> session_control;
    std::shared_ptr<const sessions::SessionLookups> session_lookups;
    std::shared_ptr<sessions::SessionBroadcasts> session_news;
    std::shared_ptr<sessions::SessionChannels> session_channels;
    std::shared_ptr<SshEvents> events;
    // Held by each write of the SSH rows that follows the replicated state, and by a save served
    // here while it reads back what it stored for the cluster.
    std::shared_ptr<SshRowWrites> row_writes;
};

}  // namespace velk::ssh
