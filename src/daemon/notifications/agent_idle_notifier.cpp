/*
 * Receives idle events one at a time, words each and passes it to record_notification, which
 * queues the insert and returns, so a slow database does not hold up the next receive.
 */
#include "daemon/notifications/agent_idle_notifier.hpp"

#include "daemon/notifications/record_notification.hpp"

namespace velk::notifications {

IdleNotificationText idle_notification_text(const AgentIdleEvent& e) {
    IdleNotificationText out;
    out.session_id = e.chat_id ? "chat:" + e.chat_id->to_string() : e.session_id.to_string();
    // An event named "build" with no detail and working directory "/src" gives "build finished"
    // and "Stopped working in /src"; without a name the title is "Agent finished".
    out.title = (e.session_name ? *e.session_name : std::string("Agent")) + " finished";
    out.body = e.detail.empty() ? "Stopped working in " + e.working_dir : e.detail;
    return out;
}

boost::asio::awaitable<void> agent_idle_notifier_task(BroadcastReceiver<AgentIdleEvent> rx,
                                                      std::shared_ptr<db::Database> database,
                                                      std::optional<std::string> node_id) {
    while (true) {
        auto r = co_await rx.recv();
        if (r.status == RecvStatus::closed) co_return;
        if (r.status != RecvStatus::ok) continue;  // lost events make no notifications
        auto text = idle_notification_text(*r.value);
        record_notification(database, "agent_idle", std::move(text.session_id), node_id, std::move(text.title),
                            std::move(text.body));
    }
}

}  // namespace velk::notifications
