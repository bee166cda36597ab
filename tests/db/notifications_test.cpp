// Notification store: insert with retention, reads since a time, attention clean-up.
#include <gtest/gtest.h>

#include "daemon/db/notifications.hpp"
#include "db_fixture.hpp"

namespace velk::db::test {
namespace {

// A day in milliseconds, 86,400,000. The type is 64 bits wide because the 30 days used below,
// 2,592,000,000, do not fit in a 32-bit int.
constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;
// A fixed time, so the results do not depend on the clock: retention is measured from the stamp of
// the record being inserted.
constexpr std::int64_t kNow = 1'750'000'000'000;

NotificationRow note(std::string id, std::int64_t at, std::string kind = "info",
                     std::optional<std::string> session = std::nullopt) {
    return NotificationRow{std::move(id), at, std::move(kind), std::move(session), "node", "title", "body"};
}

class NotificationStoreTest : public DbTest {};

TEST_F(NotificationStoreTest, RecordsRoundTripUnchanged) {
    // The session is set and the node empty, the reverse of what note() gives by default.
    NotificationRow n{"id-1", kNow, "attention", "sess", std::nullopt, "T", "B"};
    db_save_notification(db(), n);
    EXPECT_EQ(db_load_notifications_since(db(), 0), std::vector<NotificationRow>{n});
}

TEST_F(NotificationStoreTest, InsertKeepsSevenDaysBeforeTheNewRecord) {
    // This row goes as soon as 'mid' is saved: seven days before 'mid' is 17 days ago, and 'old'
    // is 20 days old.
    db_save_notification(db(), note("old", kNow - 20 * kDay));
    db_save_notification(db(), note("mid", kNow - 10 * kDay));
    // Stamped eight days ago: kept itself, removes what is older than fifteen days.
    db_save_notification(db(), note("late", kNow - 8 * kDay));
    EXPECT_EQ(column("SELECT id FROM notifications ORDER BY created_at_ms"), (std::vector<std::string>{"mid", "late"}));
    // More than seven days newer than everything: only itself remains.
    db_save_notification(db(), note("future", kNow + 30 * kDay));
    // The cut-off is now kNow plus 23 days, which is later than both remaining rows.
    EXPECT_EQ(column("SELECT id FROM notifications"), std::vector<std::string>{"future"});
}

TEST_F(NotificationStoreTest, InsertKeepsTheNewest500AndReplacesById) {
    // The records are one millisecond apart, so the seven-day rule removes none of them and only
    // the limit of 500 is tested.
    for (int i = 0; i < 500; ++i) db_save_notification(db(), note("n" + std::to_string(i), kNow + i));
    EXPECT_EQ(count("notifications"), 500);
    db_save_notification(db(), note("n500", kNow + 500));
    EXPECT_EQ(count("notifications"), 500);
    EXPECT_EQ(count("notifications WHERE id = 'n0'"), 0);
    // An id that exists is replaced, so the count stays at 500 and no further old record is pushed
    // out.
    db_save_notification(db(), note("n500", kNow + 501));
    EXPECT_EQ(count("notifications"), 500);
    EXPECT_EQ(scalar("SELECT created_at_ms FROM notifications WHERE id = 'n500'"), std::to_string(kNow + 501));
}

TEST_F(NotificationStoreTest, ReadsAreStrictlyNewerOldestFirstAtMost500) {
    // Raw inserts go past db_save_notification and its trimming; saving the rows the usual way
    // would leave only 500 of the 600.
    for (int i = 0; i < 600; ++i) {
        exec("INSERT INTO notifications (id, created_at_ms, kind, title, body) VALUES ('r" + std::to_string(i) + "', " +
             std::to_string(kNow + i) + ", 'k', 't', 'b')");
    }
    auto all = db_load_notifications_since(db(), 0);
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(all.front().id, "r0");
    EXPECT_EQ(all.back().id, "r499");
    // kNow + 598 is exactly the stamp of r598, which is left out because the bound is exclusive.
    auto after = db_load_notifications_since(db(), kNow + 598);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, "r599");
}

TEST_F(NotificationStoreTest, AnUnreadableRowFailsTheWholeRead) {
    db_save_notification(db(), note("good", kNow));
    // SQLite keeps text it cannot convert in an integer column and sorts it above all numbers, so
    // 'soon' passes the time filter and the read does reach this row.
    exec("INSERT INTO notifications (id, created_at_ms, kind, title, body) VALUES ('bad', 'soon', 'k', 't', 'b')");
    EXPECT_THROW(db_load_notifications_since(db(), 0), Error);
}

TEST_F(NotificationStoreTest, ClearingAttentionTouchesOnlyThatSessionsAttentionRows) {
    // Only a1 matches both conditions. i1 differs in kind, a2 in session, and a0 has no session at
    // all.
    db_save_notification(db(), note("a1", kNow, "attention", "s1"));
    db_save_notification(db(), note("i1", kNow, "info", "s1"));
    db_save_notification(db(), note("a2", kNow, "attention", "s2"));
    db_save_notification(db(), note("a0", kNow, "attention"));
    db_delete_attention_notifications(db(), "s1");
    EXPECT_EQ(column("SELECT id FROM notifications ORDER BY id"), (std::vector<std::string>{"a0", "a2", "i1"}));
}

}  // namespace
}  // namespace velk::db::test
