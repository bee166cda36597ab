// The changes of a session's record with a real database: one the database refuses is taken back
// (only what it changed) and thrown, announced to nobody; one without a way back is kept and
// announced, its refusal logged; one that changes nothing is neither stored nor announced. And the
// keystrokes of a terminal: only the connection that holds its claim writes, at once or through
// the table, and a refusal leaves the bytes as they were.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/db/connection.hpp"
#include "daemon/db/sessions.hpp"
#include "daemon/sessions/session_record.hpp"
#include "daemon/sessions/session_record_edits.hpp"
#include "session_fixture.hpp"

namespace velk::test {
namespace {

using sessions::SessionRecordEdits;
using sessions::SessionState;

// Runs edits against one session that add() puts both in the database and in table_, so a test can
// compare the record in memory with the stored row afterwards. Refusals come by two routes:
// refuse_updates() makes the database fail a real update, while rename() carries a persist step
// that throws by itself. Tests subscribe to broadcasts_ before editing and then poll it without
// waiting, so an announcement, or its absence, shows at once. The keystroke test uses the plain
// fixture and its manager_ instead, with a live shell.
class RecordEdits : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        // Built here rather than in a member initializer because it takes db_, which belongs to
        // the base fixture, after that fixture's SetUp has run.
        edits_.emplace(lookups_, ownership_, broadcasts_, db_);
    }

    Uuid add() {
        SessionState st;
        st.info.id = Uuid::new_v4();
        st.info.mode = wire::SessionMode::Pty;
        st.info.working_dir = work_.string();
        st.info.created_at = st.info.last_active = now_utc();
        st.info.tags = {"before"};
        st.is_local = true;
        db::db_save_session(*db_, sessions::to_session_row(st.info), "");
        // The id is copied out now because the next statement moves st into the table.
        const Uuid id = st.info.id;
        table_.insert(id, std::make_shared<sessions::Session>(std::move(st), sessions::SessionParts{}));
        return id;
    }
    std::vector<std::string> tags(const Uuid& id) {
        return table_.find(id)->read([](const SessionState& st) { return st.info.tags; });
    }
    // Gives the column as stored, which is JSON text such as ["before"], or "none" when no row has
    // the id.
    std::string stored_tags(const Uuid& id) {
        for (const auto& row : db::db_load_sessions(*db_))
            if (row.id == id) return row.tags;
        return "none";
    }
    // Call it after add(): the trigger fails updates of the table with the text "disk full", which
    // the tests look for in the error. Being TEMP, it exists only for this database connection.
    void refuse_updates() {
        db_->with([](db::Connection& c) {
            c.execute_batch(
                "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'disk full'); END");
        });
    }
    // A change of the name, announced as the record, stored by `persist`.
    SessionRecordEdits::RecordChange rename(std::string name, bool undoable) {
        SessionRecordEdits::RecordChange change;
        // The name is captured by copy because the change outlives this call. Returning false is
        // how an edit reports that nothing changed.
        change.edit = [name](SessionState& st) {
            if (st.info.name == name) return false;
            st.info.name = name;
            return true;
        };
        change.persist = [](db::Database&, const wire::SessionInfo&) { throw Error("disk full"); };
        change.persist_failure = "failed to persist session name";
        if (undoable) {
            change.undo = [](SessionState& st, const wire::SessionInfo& before, const wire::SessionInfo& edited) {
                // Restores the old name only while the edited one still stands. If the edit set
                // "n" and something else has since set "m", "m" stays.
                if (st.info.name == edited.name) st.info.name = before.name;
            };
        }
        return change;
    }

    // Declaration order matters: lookups_ is built from table_ and ownership_ from tokens_, and
    // edits_, which is built from several of these, comes last and so is destroyed first.
    sessions::SessionTable table_;
    sessions::SessionLookups lookups_{table_};
    rpc::SessionTokens tokens_;
    sessions::SessionOwnership ownership_{now_utc(), tokens_};
    sessions::SessionBroadcasts broadcasts_;
    std::optional<SessionRecordEdits> edits_;
};

TEST_F(RecordEdits, ARefusedChangeIsTakenBackAndToldToNobody) {
    const Uuid id = add();
    auto updates = broadcasts_.session_updated.subscribe();
    refuse_updates();
    try {
        run(edits_->set_tags(id, {"after"}));
        FAIL() << "stored";
    } catch (const Error& e) {
        // A result of 0 from rfind at position 0 means the message starts with this prefix; the
        // database's own reason must follow it.
        EXPECT_EQ(std::string(e.what()).rfind("failed to persist session tags: ", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("disk full"), std::string::npos) << e.what();
    }
    EXPECT_EQ(tags(id), std::vector<std::string>{"before"});
    EXPECT_EQ(stored_tags(id), "[\"before\"]");

    EXPECT_THROW(run(edits_->change_record(id, rename("n", true))), Error);
    // The session never had a name, so taking the change back leaves the optional empty rather
    // than holding an empty string.
    EXPECT_FALSE(table_.find(id)->read([](const SessionState& st) { return st.info.name; }));
    // One check covers both refused changes, since the subscription was opened before either.
    EXPECT_EQ(updates.try_recv().status, RecvStatus::empty);
}

TEST_F(RecordEdits, ARefusedChangeWithoutAWayBackIsKeptAndAnnounced) {
    const Uuid id = add();
    auto updates = broadcasts_.session_updated.subscribe();
    const auto changed = run(edits_->change_record(id, rename("n", false)));
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->name, "n");
    auto told = updates.try_recv();
    ASSERT_EQ(told.status, RecvStatus::ok);
    EXPECT_EQ((*told.value)->name, "n");

    // The edit returns false here, so the result is empty and no second update follows the one
    // already received above.
    EXPECT_FALSE(run(edits_->change_record(id, rename("n", false)))) << "the same name again changes nothing";
    EXPECT_EQ(updates.try_recv().status, RecvStatus::empty);
    EXPECT_THROW(run(edits_->change_record(Uuid::new_v4(), rename("n", false))), sessions::SessionNotFound);
}

using PtyInput = SessionFixture;

TEST_F(PtyInput, OnlyTheClaimsHolderTypesAndARefusalKeepsTheBytes) {
    const auto info = start_shell();
    claim(info.id, "holder");
    auto& input = manager_->input();
    const auto never_held = [](const Uuid&) { return false; };

    std::string bytes = "echo typed-now\n";
    EXPECT_FALSE(input.write_pty_input_now(info.id, bytes, "other", never_held));
    // The refused call must leave the string whole, because the same string is written again below
    // under the holder's name.
    EXPECT_EQ(bytes, "echo typed-now\n");
    try {
        run(input.send_pty_input(info.id, "echo refused\n", "other"));
        FAIL() << "written";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "session is read-only for this connection");
    }

    EXPECT_TRUE(input.write_pty_input_now(info.id, bytes, "holder", never_held));
    EXPECT_TRUE(output_contains(info.id, "typed-now"));
    run(input.send_pty_input(info.id, "echo typed-later\n", "holder"));
    EXPECT_TRUE(output_contains(info.id, "typed-later"));
    // Checked only after "typed-later" has shown up: that text was sent after the refused one, so
    // refused bytes that had reached the terminal would have been ahead of it.
    EXPECT_EQ(manager_->lookups().output_text(info.id, 1 << 20)->find("refused"), std::string::npos);
}

}  // namespace
}  // namespace velk::test
