#include "daemon/db/notifications.hpp"

namespace velk::db {

void db_save_notification(Database& db, const NotificationRow& n) {
    db.with([&](Connection& c) {
        c.cached(
             "INSERT OR REPLACE INTO notifications (id, created_at_ms, kind, session_id, node_id, "
             "title, body) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
            .bind_all(n.id, n.created_at_ms, n.kind, n.session_id, n.node_id, n.title, n.body)
            .run();
        c.cached("DELETE FROM notifications WHERE created_at_ms < ?1")
            .bind(1, n.created_at_ms - kNotificationRetentionMs)
            .run();
        c.cached(
             "DELETE FROM notifications WHERE id NOT IN (SELECT id FROM notifications "
             "ORDER BY created_at_ms DESC LIMIT ?1)")
            .bind(1, kNotificationMaxRows)
            .run();
    });
}

std::vector<NotificationRow> db_load_notifications_since(Database& db, std::int64_t since_ms) {
    return db.with([&](Connection& c) {
        auto stmt = c.cached(
            "SELECT id, created_at_ms, kind, session_id, node_id, title, body FROM notifications "
            "WHERE created_at_ms > ?1 ORDER BY created_at_ms ASC LIMIT ?2");
        stmt.bind_all(since_ms, kNotificationMaxRows);
        return collect_rows(stmt, [](const Statement& r) {
            return NotificationRow{r.text(0),          r.int64(1), r.text(2), r.optional_text(3),
                                   r.optional_text(4), r.text(5),  r.text(6)};
        });
    });
}

void db_delete_attention_notifications(Database& db, std::string_view session_id) {
    db.with([&](Connection& c) {
        c.cached("DELETE FROM notifications WHERE kind = 'attention' AND session_id = ?1").bind(1, session_id).run();
    });
}

}  // namespace velk::db
