#pragma once
// The one way to store a durable notification: stamped now, written off the caller's task.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk::db {
class Database;
}

namespace velk::notifications {

// Never waits and never fails: the insert runs on the blocking pool, and a failed one is only
// logged (at debug). Without a database the notification is dropped.
void record_notification(const std::shared_ptr<db::Database>& database, std::string_view kind,
                         std::optional<std::string> session_id, std::optional<std::string> node_id, std::string title,
                         std::string body);

}  // namespace velk::notifications
