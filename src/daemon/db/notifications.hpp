#pragma once
// The notification store: table `notifications`, the node's durable notifications.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/db/database.hpp"

namespace velk::db {

inline constexpr std::int64_t kNotificationRetentionMs = 7LL * 24 * 60 * 60 * 1000;
inline constexpr std::int64_t kNotificationMaxRows = 500;

struct NotificationRow {
    std::string id;
    std::int64_t created_at_ms = 0;  // milliseconds since the Unix epoch
    std::string kind;                // "attention" marks a session's attention notifications
    std::optional<std::string> session_id;
    std::optional<std::string> node_id;
    std::string title;
    std::string body;
    friend bool operator==(const NotificationRow&, const NotificationRow&) = default;
};

// Inserts (or replaces by id) the record, then trims the table to the seven days before the
// record's own time and to the newest 500 rows.
void db_save_notification(Database& db, const NotificationRow& n);
// At most 500 records strictly newer than `since_ms`, oldest first. One unreadable row fails all.
std::vector<NotificationRow> db_load_notifications_since(Database& db, std::int64_t since_ms);
void db_delete_attention_notifications(Database& db, std::string_view session_id);

}  // namespace velk::db
