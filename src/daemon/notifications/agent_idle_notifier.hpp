#pragma once
// Turns every agent-idle event into a durable "agent_idle" notification.

#include <memory>
#include <optional>
#include <string>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/channel_payloads.hpp"
#include "util/awaitable.hpp"

namespace velk::db {
class Database;
}

namespace velk::notifications {

struct IdleNotificationText {
    std::string session_id;  // "chat:<id>" for a chat's event
    std::string title;
    std::string body;
};
IdleNotificationText idle_notification_text(const AgentIdleEvent& event);

// Runs until the broadcast closes (or the task is cancelled).
boost::asio::awaitable<void> agent_idle_notifier_task(BroadcastReceiver<AgentIdleEvent> rx,
                                                      std::shared_ptr<db::Database> database,
                                                      std::optional<std::string> node_id);

}  // namespace velk::notifications
