#pragma once
// What the session requests, pushes, peer servers and loops reach of the daemon.
#include <memory>
#include <string_view>

#include "daemon/core/module_needs.hpp"

namespace velk {
class ClusterLink;
class SharedConfig;
namespace projects {
class ProjectServiceSlot;
class ProjectSessionsSlot;
}  // namespace projects
namespace rpc {
class AuditLog;
}
}  // namespace velk

namespace velk::sessions {

class SessionManager;
struct SessionChannels;
class AttachmentRoom;

struct SessionNeeds {
    // This module's name as the server of its peer kinds (server= in peer_message.wire).
    static constexpr std::string_view peer_server = "sessions";
    // The account a new session runs as when nothing else names one.
    std::shared_ptr<SharedConfig> config;
    // Where the sessions that run here are announced, and a member's pruned.
    std::shared_ptr<ClusterLink> cluster;
    // Absent on a daemon that runs no sessions.
    std::shared_ptr<SessionManager> session_manager;
    std::shared_ptr<SessionChannels> channels;
    // Sessions made, adopted and killed for a client; disabled where none was set up.
    std::shared_ptr<rpc::AuditLog> audit;
    // A new session's project, and the project a keystroke touches, once the projects started.
    std::shared_ptr<projects::ProjectServiceSlot> project_service;
    // Where the projects find this node's answers about their sessions.
    std::shared_ptr<projects::ProjectSessionsSlot> project_sessions;
    // What the sessions' attachment folders hold and are about to hold.
    std::shared_ptr<AttachmentRoom> attachment_room;
};

}  // namespace velk::sessions
