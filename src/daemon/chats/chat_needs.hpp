#pragma once
// What the chat requests, the replicated chats and the chats' loops reach of the daemon.
#include <memory>

#include "daemon/core/agent_reach.hpp"
#include "daemon/core/module_needs.hpp"

namespace velk {
class ClusterLink;
class SharedConfig;
namespace db {
class Database;
}
namespace projects {
class ProjectServiceSlot;
}
namespace sessions {
class SessionControl;
class SessionLookups;
class SessionRecordEdits;
class SessionSettings;
class SessionTurns;
struct SessionBroadcasts;
}  // namespace sessions
}  // namespace velk

namespace velk::chats {

struct ChatChannels;
class ChatApplyQueue;

struct ChatNeeds {
    std::shared_ptr<SharedConfig> config;
    // Absent when no database is open: the chat requests then say so.
    std::shared_ptr<db::Database> database;
    // Where chat changes replicate to, and where a copy's files come from.
    std::shared_ptr<ClusterLink> cluster;
    // Where a chat's agent session starts, is found, is tagged, takes its turns and ends, what
    // it starts from, and where a reply's readiness is told; none on a daemon without a session
    // table.
    std::shared_ptr<sessions::SessionControl> session_control;
    std::shared_ptr<const sessions::SessionLookups> session_lookups;
    std::shared_ptr<sessions::SessionRecordEdits> session_records;
    std::shared_ptr<sessions::SessionTurns> session_turns;
    std::shared_ptr<sessions::SessionSettings> session_settings;
    std::shared_ptr<sessions::SessionBroadcasts> session_news;
    // What a chat's agent is told of how to reach the daemon.
    AgentReach agent_reach;
    std::shared_ptr<ChatChannels> channels;
    // A peer's chat changes, stored one after another.
    std::shared_ptr<ChatApplyQueue> apply_queue;
    // A chat's project: its folder and its run-as users, once the projects have started.
    std::shared_ptr<projects::ProjectServiceSlot> project_service;
};

}  // namespace velk::chats
