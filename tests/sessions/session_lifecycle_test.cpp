// The end of a session's process in its order and its odd cases, with a real database and the
// node around the table recorded: a kill takes the session out, disowns it and replicates its
// removal, whether or not its process was still there, and announces an end (137) when it held
// the session; an end that arrives after the session left, from an agent process the session no
// longer runs, or from the terminal of a session it replaced under the same id, tells nobody; a
// terminal's end is announced before its removal, which is queued once however often the session
// is found dead afterwards.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "daemon/db/sessions.hpp"
#include "daemon/sessions/session_lifecycle.hpp"
#include "daemon/sessions/session_record.hpp"
#include "session_fixture.hpp"

namespace velk::test {
namespace {

using sessions::SessionLifecycle;
using sessions::SessionState;

class Lifecycle : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        SessionLifecycle::Table t;
        t.disown = [this](const Uuid&) { note("disowned"); };
        t.owned_here = [this](Uuid) -> boost::asio::awaitable<bool> { co_return owned_; };
        t.linked = [] { return true; };
        t.replicate = [this](wire::StateMutation m) -> boost::asio::awaitable<void> {
            note(m.get_if<wire::state_mutation::SessionRemoved>() ? "removal replicated" : "other change");
            co_return;
        };
        lifecycle_ =
            std::make_shared<SessionLifecycle>(runtime_.executor(), options_, db_, table_, broadcasts_, std::move(t));
        lifecycle_->start(lifecycle_, loop_, tasks_);
    }
    void TearDown() override {
        lifecycle_->close();
        loop_.close();
        tasks_.close();
        run(loop_.join_for(std::chrono::seconds(10)));
        run(tasks_.join_for(std::chrono::seconds(10)));
        SessionFixture::TearDown();
    }

    // A session of this node whose program is gone (no terminal, no backend), its row stored.
    Uuid add(wire::SessionMode mode) {
        SessionState st;
        st.info.id = Uuid::new_v4();
        st.info.mode = mode;
        st.info.working_dir = work_.string();
        st.info.created_at = st.info.last_active = now_utc();
        st.is_local = true;
        db::db_save_session(*db_, sessions::to_session_row(st.info), "");
        const Uuid id = st.info.id;
        table_.insert(id, std::make_shared<sessions::Session>(std::move(st), sessions::SessionParts{}));
        return id;
    }
    bool stored(const Uuid& id) {
        for (const auto& row : db::db_load_sessions(*db_))
            if (row.id == id) return true;
        return false;
    }
    // What the removals' loop was still to tell is told.
    void drain_removals() {
        tasks_.close();
        lifecycle_->end();
        EXPECT_TRUE(run(tasks_.join_for(std::chrono::seconds(10))));
    }

    void note(std::string step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
    }
    std::vector<std::string> steps() {
        std::lock_guard lock(mutex_);
        return steps_;
    }

    sessions::SessionManagerOptions options_;
    sessions::SessionTable table_;
    sessions::SessionBroadcasts broadcasts_;
    TaskScope loop_, tasks_;
    std::shared_ptr<SessionLifecycle> lifecycle_;
    bool owned_ = true;
    std::mutex mutex_;
    std::vector<std::string> steps_;
};

TEST_F(Lifecycle, AKillRemovesReplicatesThenAnnouncesWhetherOrNotTheProcessWasThere) {
    auto completions = broadcasts_.completion.subscribe();
    for (const bool held : {true, false}) {
        steps_.clear();
        const Uuid id = held ? add(wire::SessionMode::Pty) : Uuid::new_v4();
        run(lifecycle_->kill(id));
        EXPECT_EQ(table_.find(id), nullptr);
        EXPECT_EQ(steps(), (std::vector<std::string>{"disowned", "removal replicated"})) << held;
        auto got = completions.try_recv();
        if (held) {
            ASSERT_EQ(got.status, RecvStatus::ok);
            EXPECT_EQ(got.value->session_id, id);
            EXPECT_EQ(got.value->exit_code, 137);
            EXPECT_TRUE(wait_until([&] { return !stored(id); }));
        } else {
            EXPECT_EQ(got.status, RecvStatus::empty) << "an unknown id has no end to announce";
        }
    }
}

TEST_F(Lifecycle, AnEndThatIsNoLongerTheSessionsTellsNobody) {
    const Uuid gone = add(wire::SessionMode::Pty);
    run(lifecycle_->kill(gone));
    const Uuid agent = add(wire::SessionMode::Sdk);
    table_.find(agent)->change([](SessionState& st) { st.sdk_generation = 2; });
    auto completions = broadcasts_.completion.subscribe();
    steps_.clear();

    // The terminal of a session this one replaced under its id.
    const Uuid renewed = add(wire::SessionMode::Pty);
    const auto replaced = std::make_shared<const sessions::Session>(SessionState{}, sessions::SessionParts{});

    run(lifecycle_->handle_completion({gone, 0, std::nullopt}));
    run(lifecycle_->handle_completion({agent, 0, 1}));
    run(lifecycle_->handle_completion({renewed, 0, std::nullopt}, replaced));
    drain_removals();
    EXPECT_EQ(completions.try_recv().status, RecvStatus::empty);
    EXPECT_TRUE(steps().empty());
    for (const auto& id : {agent, renewed}) {
        EXPECT_TRUE(stored(id));
        EXPECT_FALSE(table_.find(id)->read([](const SessionState& st) { return st.exited_at.has_value(); }));
    }
}

TEST_F(Lifecycle, ATerminalsRemovalIsQueuedOnceAfterItsEnd) {
    const Uuid id = add(wire::SessionMode::Pty);
    auto completions = broadcasts_.completion.subscribe();

    run(lifecycle_->handle_completion({id, 3, std::nullopt}));
    auto got = completions.try_recv();
    ASSERT_EQ(got.status, RecvStatus::ok);
    EXPECT_EQ(got.value->exit_code, 3);
    EXPECT_TRUE(table_.find(id)->read([](const SessionState& st) { return st.exited_at.has_value(); }));
    // Found dead again (input that met no terminal): already marked, so not queued again.
    run(lifecycle_->mark_pty_dead(id));
    drain_removals();
    EXPECT_EQ(steps(), std::vector<std::string>{"removal replicated"});
    EXPECT_TRUE(wait_until([&] { return !stored(id); }));
    EXPECT_NE(table_.find(id), nullptr) << "the reaper takes it out after the grace";
}

TEST_F(Lifecycle, ATerminalFoundDeadIsMarkedOnlyWhereItIsOwned) {
    for (const bool owned : {false, true}) {
        steps_.clear();
        owned_ = owned;
        const Uuid id = add(wire::SessionMode::Pty);
        run(lifecycle_->mark_pty_dead(id));
        EXPECT_EQ(table_.find(id)->read([](const SessionState& st) { return st.exited_at.has_value(); }), owned);
        run(lifecycle_->mark_pty_dead(id));
        if (owned) drain_removals();
        EXPECT_EQ(steps(), owned ? std::vector<std::string>{"removal replicated"} : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace velk::test
