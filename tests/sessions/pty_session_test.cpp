// Sessions with real shells in real pseudo-terminals: input, resize, kill, exit and reaping.
#include <signal.h>

#include "daemon/db/session_output.hpp"
#include "daemon/db/sessions.hpp"
#include "daemon/sessions/reaper.hpp"
#include "platform/process.hpp"
#include "session_fixture.hpp"
#include "util/error.hpp"

namespace velk::test {
namespace {

using sessions::OutputChunk;

class PtySessions : public SessionFixture {};

TEST_F(PtySessions, ShellAnswersTypedInputAndOpensWithTheResizeMarker) {
    auto info = start_shell();
    // The defaults of a spawn that names no size, and the command as it was asked for.
    EXPECT_EQ(info.mode, wire::SessionMode::Pty);
    EXPECT_EQ(info.pty_cols, 80);
    EXPECT_EQ(info.pty_rows, 24);
    EXPECT_EQ(info.command, "sh");
    EXPECT_FALSE(info.node_id);
    EXPECT_TRUE(info.tags.empty());
    EXPECT_EQ(info.created_at, info.last_active);
    EXPECT_TRUE(manager_->lookups().is_local_live_session(info.id));

    // Unclaimed sessions are read-only for every connection.
    EXPECT_THROW(type(info.id, "echo no\n"), Error);
    claim(info.id, "conn");
    // The shell has to work out 6*7, so answer-42 cannot come from the terminal echoing the typed
    // line, which holds only the unsolved expression.
    type(info.id, "echo answer-$((6*7))\n");
    EXPECT_TRUE(output_contains(info.id, "answer-42"));

    // Reading from 0 takes the ring from its oldest kept chunk, where the opening marker still is
    // after this little output.
    auto replay = manager_->lookups().output_ring_since(info.id, 0);
    bool marker = false;
    // The control flag is part of the match, so the same text printed by a program would not
    // count. The marker puts columns first: 80 columns and 24 rows give 80x24.
    for (const auto& c : replay.chunks) marker = marker || (c.control && c.data() == "__VELK_RESIZE__:80x24");
    EXPECT_TRUE(marker);
}

TEST_F(PtySessions, ResizedTerminalReportsItsNewSize) {
    auto info = start_shell();
    claim(info.id, "conn");
    {
        // resize takes rows before columns, the order stty size prints them in and the reverse of
        // the resize marker.
        manager_->lookups().get_session(info.id)->change([](sessions::SessionState& st) { st.pty->resize(40, 100); });
    }
    type(info.id, "stty size\n");
    EXPECT_TRUE(output_contains(info.id, "40 100"));
}

TEST_F(PtySessions, KillEndsTheWholeTreeAndAnnouncesExitCode137) {
    auto info = start_shell();
    claim(info.id, "conn");
    // Subscribed before the kill, so that its completion is waiting in the queue when it is read
    // below.
    auto completions = manager_->broadcasts().completion.subscribe();
    type(info.id, "sleep 1000 & sleep 1001 & echo started\n");
    ASSERT_TRUE(output_contains(info.id, "started"));
    // The pid has to be read now: after the kill the lookup throws and there is no terminal left
    // to ask.
    const std::uint32_t pid =
        manager_->lookups().get_session(info.id)->read([](const sessions::SessionState& st) { return *st.pty->pid(); });
    std::vector<std::uint32_t> tree;
    // The shell starts its two background sleeps in its own time, so the tree is polled until both
    // are there. Killing earlier could leave the test with nothing but the shell to check.
    ASSERT_TRUE(wait_until([&] {
        tree = platform::process_descendants(pid);
        return tree.size() >= 2;
    }));
    // The shell joins the list, so the loop after the kill checks it along with its children.
    tree.push_back(pid);

    run(manager_->lifecycle().kill(info.id));
    for (auto p : tree) EXPECT_TRUE(wait_until([&] { return !platform::process_is_running(p); })) << p;
    EXPECT_THROW(manager_->lookups().get_session(info.id), Error);
    EXPECT_FALSE(manager_->ownership().live_owned()->contains(info.id));
    // Read without waiting: the completion must already be queued when kill returns. The database
    // row below is polled instead, so its removal may come later.
    auto got = completions.try_recv();
    ASSERT_EQ(got.status, RecvStatus::ok);
    EXPECT_EQ(got.value->session_id, info.id);
    EXPECT_EQ(got.value->exit_code, 137);
    EXPECT_TRUE(wait_until([&] { return db::db_load_sessions(*db_).empty(); }));

    // A second kill of the same id is quiet: no second completion.
    run(manager_->lifecycle().kill(info.id));
    EXPECT_EQ(completions.try_recv().status, RecvStatus::empty);
}

TEST_F(PtySessions, ExitedSessionIsReapedOnlyAfterTheGrace) {
    auto info = start_shell();
    claim(info.id, "conn");
    // Subscribed before exit is typed, since the frame looked for below goes out when the program
    // ends.
    auto rx = manager_->subscribe_output(info.id);
    type(info.id, "exit 3\n");
    ASSERT_TRUE(wait_until([&] { return has_exited(info.id); }));
    // The exit is announced in the output as a daemon frame.
    bool killed_frame = false;
    // Each turn drains what has arrived so far. The flag lives outside the lambda because a frame
    // read in one turn is gone from the queue in the next.
    ASSERT_TRUE(wait_until([&] {
        for (auto r = rx.try_recv(); r.status == RecvStatus::ok; r = rx.try_recv()) {
            killed_frame = killed_frame ||
                           (r.value->control && r.value->data().starts_with("__STATUS__:{\"type\":\"session_killed\""));
        }
        return killed_frame;
    }));
    EXPECT_TRUE(manager_->lookups().list().empty());
    // Retired with its program: the terminal is released at once, the record waits for the reaper.
    EXPECT_FALSE(manager_->lookups().is_local_live_session(info.id));
    // The record can still be looked up here, but without its terminal, though list() no longer
    // shows it.
    EXPECT_FALSE(manager_->lookups().get_session(info.id)->read(
        [](const sessions::SessionState& st) { return st.pty.has_value(); }));

    // From the exit itself, however long the test took to get here.
    const auto exited = *exited_at(info.id);
    // Moving the clock by hand tests the edge of the grace without sleeping: at 29 seconds after
    // the exit a pass keeps the record, at exactly 30 it removes it.
    pin_clock(exited + std::chrono::seconds(29));
    run(manager_->lifecycle().reap_dead_sessions());
    EXPECT_NO_THROW(manager_->lookups().get_session(info.id));
    pin_clock(exited + std::chrono::seconds(30));
    run(manager_->lifecycle().reap_dead_sessions());
    EXPECT_THROW(manager_->lookups().get_session(info.id), Error);
}

TEST_F(PtySessions, ReaperTaskRunsByItself) {
    auto info = start_shell("sh -c 'exit 0'");
    ASSERT_TRUE(wait_until([&] { return has_exited(info.id); }));
    sessions::start_session_reaper(manager_, std::chrono::milliseconds(20));
    // One second past the 30 second grace, so one of the task's next passes, 20 ms apart, finds
    // the session due. Nothing here calls the reaping itself.
    clock_offset_s_ = 31;
    EXPECT_TRUE(wait_until([&] { return manager_->lookups().session_count() == 0; }));
}

// Started on an empty table the reaper waits for a session, and again once the table is empty
// again: each session that ended, the first and a later one, is reaped all the same.
TEST_F(PtySessions, ReaperStartedOnAnEmptyTableReapsTheSessionsThatComeLater) {
    ASSERT_EQ(manager_->lookups().session_count(), 0u);
    sessions::start_session_reaper(manager_, std::chrono::milliseconds(20));
    for (int round = 0; round < 2; ++round) {
        auto info = start_shell("sh -c 'exit 0'");
        ASSERT_TRUE(wait_until([&] { return has_exited(info.id); })) << round;
        // The offset adds up, to 31 after the first round and 62 after the second, so the clock
        // jumps past the grace once more after each exit. Setting it to 31 both times would leave
        // the clock without a jump in the second round.
        clock_offset_s_ += 31;
        EXPECT_TRUE(wait_until([&] { return manager_->lookups().session_count() == 0; })) << round;
    }
}

TEST_F(PtySessions, CompletionCarriesTheExitCode) {
    // Subscribed before the start, because the program may be over before start_shell returns.
    auto completions = manager_->broadcasts().completion.subscribe();
    auto info = start_shell("sh -c 'exit 7'");
    RecvResult<sessions::SessionCompletion> got;
    ASSERT_TRUE(wait_until([&] {
        got = completions.try_recv();
        return got.status == RecvStatus::ok;
    }));
    EXPECT_EQ(got.value->session_id, info.id);
    EXPECT_EQ(got.value->exit_code, 7);
}

TEST_F(PtySessions, ProgramCannotForgeADaemonFrame) {
    // The program prints the very text of a daemon frame. It must reach the readers as ordinary
    // output, so the test looks only at chunks without the control flag.
    auto info = start_shell("printf '__STATUS__:{\"type\":\"session_killed\"}'");
    const std::string forged = "__STATUS__:{\"type\":\"session_killed\"}";
    std::string program_bytes;
    // The exit can be seen before the reader has delivered the last output, so wait for the bytes.
    ASSERT_TRUE(wait_until([&] {
        // Each turn reads the ring from its start again, so what the last turn gathered has to go
        // or the bytes would pile up twice.
        program_bytes.clear();
        for (const auto& c : manager_->lookups().output_ring_since(info.id, 0).chunks) {
            if (!c.control) program_bytes += c.data();
        }
        return program_bytes.find(forged) != std::string::npos;
    })) << program_bytes;
    // Joined together the chunks hold the forged text whole, so no byte of it was lost; yet no
    // single chunk may begin with a control prefix, since a reader that judges a chunk by its
    // start would take it for the daemon's.
    for (const auto& c : manager_->lookups().output_ring_since(info.id, 0).chunks) {
        if (!c.control) {
            EXPECT_FALSE(sessions::starts_with_control_prefix(c.data())) << c.data();
        }
    }
}

TEST_F(PtySessions, LaunchErrorsReachTheCallerAndLeaveNothing) {
    sessions::SpawnRequest r;
    r.working_dir = (dir_.path() / "missing").string();
    r.name = "x";
    r.command = "sh";
    try {
        run(manager_->spawner().spawn_session(std::move(r)));
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "working directory does not exist on this host: " + (dir_.path() / "missing").string());
    }
    // A failed launch leaves neither an entry in the table nor a row in the database.
    EXPECT_EQ(manager_->lookups().session_count(), 0u);
    EXPECT_TRUE(db::db_load_sessions(*db_).empty());

    sessions::SpawnRequest empty;
    empty.working_dir = work_.string();
    // A command of nothing but blanks counts as empty; the working directory is a good one, so the
    // error can only be about the command.
    empty.command = "   ";
    try {
        run(manager_->spawner().spawn_session(std::move(empty)));
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "command is empty");
    }
}

TEST_F(PtySessions, SessionUnderAnExistingIdStopsTheReplacedProcess) {
    auto first = start_shell("sleep 1000");
    const std::uint32_t pid = manager_->lookups().get_session(first.id)->read(
        [](const sessions::SessionState& st) { return *st.pty->pid(); });
    sessions::SpawnRequest r;
    r.working_dir = work_.string();
    r.command = "sh";
    // Asking for an id that is in use replaces that session: the id stays, the old process ends
    // and the table still counts one.
    r.session_id = first.id;
    auto second = run(manager_->spawner().spawn_session(std::move(r)));
    EXPECT_EQ(second.id, first.id);
    EXPECT_TRUE(wait_until([&] { return !platform::process_is_running(pid); }));
    EXPECT_EQ(manager_->lookups().session_count(), 1u);
}

TEST_F(PtySessions, TheReplacedProgramsEndIsNotTheEndOfTheSessionThatTookItsId) {
    auto first = start_shell("sleep 1000");
    const std::uint32_t pid = manager_->lookups().get_session(first.id)->read(
        [](const sessions::SessionState& st) { return *st.pty->pid(); });
    // Subscribed before the replacement, so a completion wrongly told for the old program would be
    // queued ahead of the new one's and fail the exit code check.
    auto completions = manager_->broadcasts().completion.subscribe();
    sessions::SpawnRequest r;
    r.working_dir = work_.string();
    r.command = "sh";
    r.session_id = first.id;
    run(manager_->spawner().spawn_session(std::move(r)));
    // The old process has to be gone before the new shell is told to exit, so that its end comes
    // first and has its chance to be mistaken for the session's.
    ASSERT_TRUE(wait_until([&] { return !platform::process_is_running(pid); }));
    claim(first.id, "conn");
    type(first.id, "echo still-here; exit 7\n");
    EXPECT_TRUE(output_contains(first.id, "still-here"));
    RecvResult<sessions::SessionCompletion> end;
    ASSERT_TRUE(wait_until([&] { return (end = completions.try_recv()).status == RecvStatus::ok; }));
    EXPECT_EQ(end.value->exit_code, 7) << "the first end told is the new program's";
}

TEST_F(PtySessions, TagsAreStoredAndReturned) {
    auto info = start_shell();
    // Tags are kept as given: order, the duplicate and the empty one all survive, in the answer
    // and in the stored JSON.
    auto updated = run(manager_->records().set_tags(info.id, {"b", "a", "", "a"}));
    EXPECT_EQ(updated.tags, (std::vector<std::string>{"b", "a", "", "a"}));
    EXPECT_GE(updated.last_active, info.last_active);
    auto rows = db::db_load_sessions(*db_);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].tags, "[\"b\",\"a\",\"\",\"a\"]");
    // The new list replaces the old one, so an empty list clears the tags and is stored as an
    // empty array.
    run(manager_->records().set_tags(info.id, {}));
    EXPECT_EQ(db::db_load_sessions(*db_)[0].tags, "[]");
    EXPECT_THROW(run(manager_->records().set_tags(Uuid::new_v4(), {"x"})), Error);
}

TEST_F(PtySessions, ClaimsOfADepartedConnectionAreReleased) {
    auto a = start_shell();
    auto b = start_shell();
    claim(a.id, "gone");
    claim(b.id, "other");
    // Subscribed after both claims were made, so the first change in the queue is the release and
    // not one of the claims.
    auto claims = manager_->broadcasts().claim.subscribe();
    auto released = run(manager_->input().release_connection_claims("gone"));
    EXPECT_EQ(released, std::vector<Uuid>{a.id});
    auto change = claims.try_recv();
    ASSERT_EQ(change.status, RecvStatus::ok);
    EXPECT_EQ(change.value->session_id, a.id);
    // An absent claimant is what tells a release from a claim.
    EXPECT_FALSE(change.value->claimed_by);
    // Once released, the session refuses its former holder too, while the claim of the other
    // connection goes on working.
    EXPECT_THROW(run(manager_->input().send_pty_input(a.id, "x", "gone")), Error);
    EXPECT_NO_THROW(run(manager_->input().send_pty_input(b.id, "\n", "other")));
    // A connection that holds nothing gives an empty list, not an error.
    EXPECT_TRUE(run(manager_->input().release_connection_claims("nobody")).empty());
}

}  // namespace
}  // namespace velk::test
