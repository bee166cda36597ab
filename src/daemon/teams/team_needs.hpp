#pragma once
// What the team service, the team requests and the replicated teams reach of the daemon.
#include <atomic>
#include <memory>

#include "daemon/core/agent_reach.hpp"
#include "daemon/core/module_needs.hpp"

namespace velk {
class ClusterLink;
class SharedConfig;
namespace agents::models {
class ModelsSlot;
}
namespace db {
class Database;
}
namespace projects {
class ProjectServiceSlot;
}
namespace sessions {
class SessionControl;
class SessionLookups;
class SessionOwnership;
class SessionSettings;
class SessionTurns;
class PreviousRun;
struct SessionBroadcasts;
struct SessionChannels;
}  // namespace sessions
}  // namespace velk

namespace velk::teams {

struct TeamChannels;

struct TeamNeeds {
    std::shared_ptr<SharedConfig> config;
    // Absent when no database is open.
    std::shared_ptr<db::Database> database;
    // Where team changes replicate to, and where the members of other nodes are reached.
    std::shared_ptr<ClusterLink> cluster;
    // Where the members' sessions start, are found, take their turns and end, what they start
    // from, and the link their node is reached on; none on a daemon without a session table.
    std::shared_ptr<sessions::SessionControl> session_control;
    std::shared_ptr<const sessions::SessionLookups> session_lookups;
    std::shared_ptr<sessions::SessionTurns> session_turns;
    std::shared_ptr<sessions::SessionSettings> session_settings;
    std::shared_ptr<const sessions::SessionOwnership> session_ownership;
    // What a member's tools are told of how to reach the daemon.
    AgentReach agent_reach;
    std::shared_ptr<TeamChannels> channels;
    // A member started here is announced there, as any session.
    std::shared_ptr<sessions::SessionChannels> session_channels;
    // Where the end of a member's program is told; none on a daemon without a session table.
    std::shared_ptr<sessions::SessionBroadcasts> session_news;
    // Set once the daemon stops: the members' programs that end then end with it, and report nothing.
    std::shared_ptr<const std::atomic<bool>> draining;
    // A team's project: its run-as users, once the projects have started.
    std::shared_ptr<projects::ProjectServiceSlot> project_service;
    // The catalog a worker's model is picked from by its tier.
    std::shared_ptr<agents::models::ModelsSlot> models;
    // The previous run's members, started again at the module's start; none in a test.
    std::shared_ptr<sessions::PreviousRun> previous_run;
};

}  // namespace velk::teams
