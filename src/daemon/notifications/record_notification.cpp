/*
 * Builds the complete row on the caller's thread and posts only the insert to the blocking pool,
 * so the stored time is that of the call, however long the write waits in the queue.
 */
#include "daemon/notifications/record_notification.hpp"

#include <boost/asio/post.hpp>

#include <chrono>

#include "daemon/core/log.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/db/notifications.hpp"
#include "util/uuid.hpp"

namespace velk::notifications {

void record_notification(const std::shared_ptr<db::Database>& database, std::string_view kind,
                         std::optional<std::string> session_id, std::optional<std::string> node_id, std::string title,
                         std::string body) {
    if (!database) return;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    db::NotificationRow row{Uuid::new_v4().to_string(),
                            std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
                            std::string(kind),
                            std::move(session_id),
                            std::move(node_id),
                            std::move(title),
                            std::move(body)};
    // The job holds its own share of the database, which keeps the object alive until the insert
    // has run.
    boost::asio::post(blocking_pool().get_executor(), [database, row = std::move(row)] {
        // The caller has moved on by now, so a failure cannot be reported to it; it is caught here
        // to keep it from escaping into the pool.
        try {
            db::db_save_notification(*database, row);
        } catch (const std::exception& e) {
            log::debug("velk_daemon::notifications", "failed to record durable notification", {{"error", e.what()}});
        }
    });
}

}  // namespace velk::notifications
