#pragma once
// What the project requests, the replicated projects and the peers' file watches reach of the
// daemon.
#include <memory>
#include <string_view>

#include "daemon/core/module_needs.hpp"

namespace velk {
class ClusterLink;
class ProjectRoots;
class SharedConfig;
namespace db {
class Database;
}
}  // namespace velk

namespace velk::projects {

struct ProjectEvents;
class ProjectServiceSlot;
class ProjectSessionsSlot;

struct ProjectNeeds {
    // This module's name as the server of its peer kinds (server= in peer_message.wire).
    static constexpr std::string_view peer_server = "projects";
    // Absent when no database is open.
    std::shared_ptr<db::Database> database;
    // Where project changes replicate to, and where another node's project is watched.
    std::shared_ptr<ClusterLink> cluster;
    // Who owns each project's folder.
    std::shared_ptr<ProjectRoots> project_roots;
    std::shared_ptr<ProjectEvents> events;
    // Where the service is put once it has started, for the other domains.
    std::shared_ptr<ProjectServiceSlot> service;
    // The sessions domain's answers about a project's sessions, once it has started.
    std::shared_ptr<ProjectSessionsSlot> sessions;
    // This node's id, when configured, is read from it.
    std::shared_ptr<SharedConfig> config;
};

}  // namespace velk::projects
