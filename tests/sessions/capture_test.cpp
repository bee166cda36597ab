// Output capture into the database, and what of it the next start finds.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "daemon/db/session_output.hpp"
#include "daemon/db/sessions.hpp"
#include "daemon/sessions/output_capture.hpp"
#include "daemon/sessions/output_store.hpp"
#include "daemon/sessions/previous_run.hpp"
#include "daemon/sessions/replication.hpp"
#include "session_fixture.hpp"

namespace velk::test {
namespace {

class Capture : public SessionFixture {
protected:
    // Program lines stored so far. A row holds one chunk, and a loaded machine may read several
    // lines as one chunk, so rows are not counted.
    std::size_t stored(const Uuid& id) {
        std::size_t n = 0;
        for (const auto& row : db::db_load_session_output_tail(*db_, id, -1))
            for (auto at = row.find("line-"); at != std::string::npos; at = row.find("line-", at + 1)) ++n;
        return n;
    }
};

TEST_F(Capture, StoresFullBatchesAtOnceAndTheRestOnTheTick) {
    capture_tick_ = std::chrono::milliseconds(300);
    manager_ = make_manager(db_);
    // 120 lines, one chunk each, then silence. (Printed by the program, a loaded machine may read
    // several lines as one chunk, and fewer than 100 chunks never fill two batches.)
    auto info = start_shell("sleep 1000");
    auto output = manager_->lookups().get_session(info.id)->output();
    for (int i = 1; i <= 120; ++i) output->publish("line-" + std::to_string(i) + "\r\n");
    ASSERT_TRUE(output_contains(info.id, "line-120"));
    EXPECT_TRUE(wait_until([&] { return stored(info.id) >= 100; }));
    // The partial batch follows with a tick; the markers and program lines are all there.
    EXPECT_TRUE(wait_until([&] {
        auto lines = db::db_load_session_output_tail(*db_, info.id, -1);
        std::string all;
        for (const auto& l : lines) all += l;
        return all.find("line-120") != std::string::npos;
    }));
    // The resize marker is stored like a line (program output may come before it).
    auto lines = db::db_load_session_output_tail(*db_, info.id, -1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "__VELK_RESIZE__:80x24"), lines.end());
}

// Sessions flooding at once: their batches meet on the blocking pool and at the database, yet each
// session's stored lines keep the order they were printed in.
TEST_F(Capture, FloodedSessionsStoreTheirLinesInOrder) {
    constexpr int kSessions = 4;
    constexpr int kLines = 9000;
    std::vector<wire::SessionInfo> sessions;
    for (int i = 0; i < kSessions; ++i) sessions.push_back(start_shell("sleep 1000"));
    std::vector<std::thread> floods;
    for (const auto& info : sessions) {
        floods.emplace_back([output = manager_->lookups().get_session(info.id)->output()] {
            for (int n = 1; n <= kLines; ++n) output->publish(std::to_string(n) + "\r\n");
        });
    }
    for (auto& t : floods) t.join();
    for (const auto& info : sessions) {
        std::vector<std::string> numbers;
        ASSERT_TRUE(wait_until([&] {
            numbers.clear();
            for (auto& l : db::db_load_session_output_tail(*db_, info.id, -1))
                if (!l.starts_with(sessions::kResizePrefix)) numbers.push_back(std::move(l));
            return numbers.size() >= kLines - 49;
        }));
        for (std::size_t n = 0; n < numbers.size(); ++n) ASSERT_EQ(numbers[n], std::to_string(n + 1) + "\r\n");
        // Stored and in-memory lines together: every line once, the unstored tail included.
        auto history = manager_->lookups().get_session(info.id)->line_history();
        auto both = run(history->store()->read_with(history)).lines;
        std::erase_if(both, [](const std::string& l) { return l.starts_with(sessions::kResizePrefix); });
        ASSERT_EQ(both.size(), static_cast<std::size_t>(kLines));
        for (std::size_t n = 0; n < both.size(); ++n) ASSERT_EQ(both[n], std::to_string(n + 1) + "\r\n");
    }
}

TEST_F(Capture, OutputSurvivesARestartAsHistory) {
    capture_tick_ = std::chrono::milliseconds(200);
    manager_ = make_manager(db_);
    auto info = start_shell("sh -c 'echo kept-output; sleep 1000'");
    ASSERT_TRUE(output_contains(info.id, "kept-output"));
    auto joined = [&](db::Database& db) {
        std::string all;
        for (const auto& l : db::db_load_session_output_tail(db, info.id, -1)) all += l;
        return all;
    };
    // A partial batch reaches the file with the next tick.
    ASSERT_TRUE(wait_until([&] { return joined(*db_).find("kept-output") != std::string::npos; }));

    // The next start opens the file on its own connection and finds the history there; its
    // start-up then keeps the records in memory and clears the table.
    auto next_start = db::Database::open(db_path_);
    EXPECT_NE(joined(*next_start).find("kept-output"), std::string::npos);
    auto previous = sessions::clear_previous_run_sessions(*next_start);
    ASSERT_EQ(previous.sessions.size(), 1u);
    EXPECT_EQ(previous.sessions[0].id, info.id);
    EXPECT_EQ(previous.sessions[0].working_dir, work_.string());
    EXPECT_TRUE(db::db_load_sessions(*next_start).empty());

    // Handed to the team revival and to the cluster's tombstones, each of them once: a node
    // started again by a reload finds nothing left to mark removed.
    const auto resume_ids = previous.resume_ids;
    sessions::PreviousRun handed(std::move(previous));
    auto revival = handed.take_for_revival();
    ASSERT_EQ(revival.sessions.size(), 1u);
    EXPECT_EQ(revival.sessions[0].id, info.id);
    EXPECT_EQ(revival.resume_ids, resume_ids);
    auto tombstones = handed.take_for_tombstones();
    ASSERT_EQ(tombstones.size(), 1u);
    EXPECT_EQ(tombstones[0].id, info.id);
    EXPECT_TRUE(handed.take_for_revival().sessions.empty());
    EXPECT_TRUE(handed.take_for_tombstones().empty());
}

// Between bursts the capture waits with no run under way: what comes after a quiet spell is
// still kept and stored, and once it is aborted nothing of it holds the program back.
TEST_F(Capture, OutputAfterAQuietSpellIsKeptAndAnAbortedCaptureLetsTheOutputGo) {
    capture_tick_ = std::chrono::milliseconds(50);
    manager_ = make_manager(db_);
    auto info = start_shell("sleep 1000");
    auto session = manager_->lookups().get_session(info.id);
    auto output = session->output();
    auto history = session->line_history();
    auto held = [&](const std::string& line) {
        return history->read([&](const sessions::CapturedLines& h) {
            return std::find(h.lines.begin(), h.lines.end(), line) != h.lines.end();
        });
    };
    output->publish("line-1\r\n");
    ASSERT_TRUE(wait_until([&] { return stored(info.id) == 1; }));
    for (int burst = 2; burst <= 3; ++burst) {
        output->publish("line-" + std::to_string(burst) + "\r\n");
        ASSERT_TRUE(wait_until([&] { return stored(info.id) == static_cast<std::size_t>(burst); }));
        EXPECT_TRUE(held("line-" + std::to_string(burst) + "\r\n"));
    }

    session->read([](const sessions::SessionState& s) { return s.capture_task; })->abort();
    // With the capture's receiver left behind, this much unread output would leave no room.
    for (std::size_t i = 0; i < sessions::kOutputBroadcastCapacity; ++i) output->publish("after\r\n");
    EXPECT_TRUE(wait_until([&] { return output->capture_has_room(sessions::kOutputBroadcastCapacity); }));
}

// Killed sessions let go of their outputs and then abort their captures, all in one turn of the
// capture's loop: each capture's run reads the close and ends in the step that started it, and the
// abort holds the last of its task. What is left of that run on the loop (the end of its coroutine
// comes a turn later) must not reach into the task: under the sanitizers a run that held a
// cancellation slot of its task read it after it was freed. (Several at once: the loop keeps a
// freed block or two for reuse, which the sanitizer does not see as freed.)
TEST_F(Capture, ARunEndedByTheOutputsCloseLeavesNothingOnTheLoopThatReachesItsAbortedTask) {
    constexpr int kCaptures = 16;
    boost::asio::io_context loop;
    auto turn = [&] {
        loop.restart();
        loop.poll();
    };
    std::vector<std::shared_ptr<sessions::SessionOutput>> outputs;
    std::vector<std::shared_ptr<sessions::LineHistory>> histories;
    std::vector<std::shared_ptr<sessions::CaptureTask>> tasks;
    for (int i = 0; i < kCaptures; ++i) {
        outputs.push_back(std::make_shared<sessions::SessionOutput>());
        histories.push_back(std::make_shared<sessions::LineHistory>());
        tasks.push_back(sessions::CaptureTask::start(loop.get_executor(), Uuid::new_v4(), outputs.back()->subscribe(),
                                                     histories.back(), nullptr, std::chrono::seconds(50)));
    }
    turn();
    for (auto& output : outputs) output->publish("line-1\r\n");
    turn();
    for (auto& history : histories) ASSERT_EQ(history->last_seq(), 1u);
    std::vector<std::weak_ptr<sessions::CaptureTask>> left(tasks.begin(), tasks.end());
    outputs.clear();
    for (auto& task : tasks) task->abort();
    tasks.clear();
    turn();
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](const auto& t) { return t.expired(); }));
}

TEST_F(Capture, DaemonFramesStayOutOfHistoryButResizeMarkersStay) {
    sessions::OutputChunk status{1, std::make_shared<const std::string>("__STATUS__:{}"), true};
    sessions::OutputChunk bootstrap{2, std::make_shared<const std::string>("__VELK_BOOTSTRAP__:{}"), true};
    sessions::OutputChunk resize{3, std::make_shared<const std::string>("__VELK_RESIZE__:80x24"), true};
    sessions::OutputChunk forged{4, std::make_shared<const std::string>("_STATUS__:{}"), false};
    EXPECT_TRUE(sessions::is_capture_control_line(status));
    EXPECT_TRUE(sessions::is_capture_control_line(bootstrap));
    EXPECT_FALSE(sessions::is_capture_control_line(resize));
    EXPECT_FALSE(sessions::is_capture_control_line(forged));
}

TEST_F(Capture, HistoryKeepsTheNewestLinesAndSnapshotsTakeAtMost512) {
    auto output = std::make_shared<sessions::SessionOutput>();
    auto history = std::make_shared<sessions::LineHistory>();
    auto task = sessions::CaptureTask::start(runtime_.executor(), Uuid::new_v4(), output->subscribe(), history, nullptr,
                                             std::chrono::seconds(50));
    for (int i = 1; i <= 4501; ++i) {
        output->publish("l" + std::to_string(i));
        if (i % 500 == 0) {
            ASSERT_TRUE(wait_until([&] { return history->last_seq() >= static_cast<std::uint64_t>(i); }));
        }
    }
    output->publish_control("__STATUS__:{}");
    ASSERT_TRUE(wait_until([&] { return history->last_seq() == 4502; }));
    history->read([](const sessions::CapturedLines& h) {
        ASSERT_EQ(h.lines.size(), 4000u);
        EXPECT_EQ(h.lines.front(), "l502");
        EXPECT_EQ(h.lines.back(), "l4501");
    });
    sessions::SessionParts parts;
    parts.line_history = history;
    sessions::Session s({}, std::move(parts));
    auto snap = s.snapshot();
    EXPECT_EQ(snap.output_history.size(), 512u);
    EXPECT_EQ(snap.output_history.back(), "l4501");
    EXPECT_FALSE(snap.node_id);
    EXPECT_EQ(snap.generation, 0u);
    task->abort();
}

// A terminal typed into by a connection is read on that connection's loop, which holds back the
// wake-ups of the session's watchers (the capture among them) for a moment, so a keystroke's step
// wakes no other thread. The capture is paced like a live reader: before each read the terminal's
// reader asks for room, and that room must never wait for the loop's moment. Here each step types
// on the loop throughout, as a fast typist keeps it busy, so its moment never comes: the capture
// moves only by what the step itself wakes, and every keystroke still finds room.
TEST_F(Capture, TypingOnAConnectionsLoopNeverWaitsForTheCapturesHeldWakeUp) {
    struct Case {
        const char* name;
        std::size_t room;  // chunks asked for before each keystroke
        int keystrokes;
    };
    const std::vector<Case> cases = {
        {"a terminal reader's burst, past the pacing window", 16, static_cast<int>(3 * sessions::kPacingWindow)},
        {"nearly the whole window", sessions::kPacingWindow - 8, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = std::make_shared<sessions::SessionOutput>();
        auto history = std::make_shared<sessions::LineHistory>();
        auto task = sessions::CaptureTask::start(runtime_.executor(), Uuid::new_v4(), output->subscribe_lossless(),
                                                 history, nullptr, std::chrono::seconds(50), output->pace_reader());
        // Asks for room as the terminal's reader does, waiting (up to a generous deadline) for the
        // wake-up it is promised when there is none.
        auto room = [&](std::size_t n) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (;;) {
                auto moved = std::make_shared<std::promise<void>>();
                auto flag = std::make_shared<std::once_flag>();
                auto woken = moved->get_future();
                const std::function<void()> wake = [moved, flag] {
                    std::call_once(*flag, [&] { moved->set_value(); });
                };
                if (output->room_for(n, wake, false)) return true;
                if (woken.wait_until(until) != std::future_status::ready) return false;
            }
        };
        std::promise<int> typed;
        boost::asio::post(next_connection_executor(), [&] {
            int k = 0;
            for (; k < c.keystrokes && room(c.room); ++k) {
                std::vector<std::string> echo{std::string(1, static_cast<char>('a' + k % 26))};
                output->publish_batch(echo);
            }
            typed.set_value(k);
        });
        EXPECT_EQ(typed.get_future().get(), c.keystrokes);
        EXPECT_TRUE(wait_until([&] { return history->last_seq() == output->last_seq(); }));
        task->abort();
    }
}

// A flood of long lines: the history keeps no more output than the ring, in the same chunks
// the ring holds (no copy of its own), and knows where what it let go ended.
TEST_F(Capture, AFloodOfLongLinesKeepsTheNewestChunksTheRingHolds) {
    auto output = std::make_shared<sessions::SessionOutput>();
    auto history = std::make_shared<sessions::LineHistory>();
    auto task = sessions::CaptureTask::start(runtime_.executor(), Uuid::new_v4(), output->subscribe(), history, nullptr,
                                             std::chrono::seconds(50));
    const std::size_t chunk = 64 * 1024;
    const int chunks = 200;  // 12.5 MiB; 8 lines of 8 KiB each
    for (int i = 0; i < chunks; ++i) {
        std::vector<std::string> burst{std::string(chunk - 1, static_cast<char>('a' + i % 26)) + "\n"};
        output->publish_batch(burst);
        ASSERT_TRUE(wait_until([&] { return history->last_seq() >= static_cast<std::uint64_t>(i + 1); }));
    }
    // The newest chunks are the ring's own.
    auto ring = output->since(output->last_seq() - 1);
    ASSERT_EQ(ring.chunks.size(), 1u);
    history->read([&](const sessions::CapturedLines& h) {
        EXPECT_LE(h.chunk_bytes, sessions::kHistoryMaxBytes);
        EXPECT_GT(h.chunk_bytes, sessions::kHistoryMaxBytes - 2 * chunk);
        const std::size_t lines_per_chunk = chunk / db::kMaxOutputLineBytes;
        ASSERT_EQ(h.lines.size() % lines_per_chunk, 0u);
        const std::size_t held = h.lines.size() / lines_per_chunk;
        EXPECT_EQ(h.first_line, (chunks - held) * lines_per_chunk);
        EXPECT_TRUE(h.starts_text_line);
        EXPECT_EQ(h.lines.back().view().back(), '\n');
        EXPECT_EQ(h.lines.back().view().front(), static_cast<char>('a' + (chunks - 1) % 26));
        EXPECT_EQ(h.lines.back().chunk(), ring.chunks.back().bytes);
    });
    task->abort();
}

TEST(HistoryLines, LongOutputIsCutIntoLinesOnCharacterBoundaries) {
    const std::string euro = "\xE2\x82\xAC";
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"", {""}},
        {"abcdefgh", {"abcdefgh"}},
        {"abcdefghi", {"abcdefgh", "i"}},
        {"abcdefghABCDEFGHx", {"abcdefgh", "ABCDEFGH", "x"}},
        // The character at bytes 6..8 would be split at 8: the cut moves before it.
        {"abcdef" + euro + "x", {"abcdef", euro + "x"}},
        {"abcdefg" + euro, {"abcdefg", euro}},
    };
    for (const auto& c : cases) {
        auto lines = sessions::split_history_lines(c.text, 8);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.lines) << c.text;
    }
}

TEST_F(Capture, AChunkLongerThanAStoredLineIsKeptWholeAsSeveralLines) {
    auto output = std::make_shared<sessions::SessionOutput>();
    auto history = std::make_shared<sessions::LineHistory>();
    auto task = sessions::CaptureTask::start(runtime_.executor(), Uuid::new_v4(), output->subscribe(), history, nullptr,
                                             std::chrono::seconds(50));
    std::string flood;
    while (flood.size() < 5 * db::kMaxOutputLineBytes) flood += "line of output \xE2\x82\xAC\n";
    output->publish(flood);
    ASSERT_TRUE(wait_until([&] { return history->last_seq() == 1; }));
    std::string joined;
    history->read([&](const sessions::CapturedLines& h) {
        for (const auto& line : h.lines) {
            EXPECT_LE(line.size(), db::kMaxOutputLineBytes);
            joined += line;
        }
        EXPECT_GE(h.lines.size(), 6u);
    });
    EXPECT_EQ(joined, flood);
    task->abort();
}

TEST(HistoryTail, CopiesTheNewest512LinesOldestFirst) {
    for (std::size_t size : {0u, 1u, 512u, 513u, 4000u}) {
        std::deque<std::string> lines;
        for (std::size_t i = 1; i <= size; ++i) lines.push_back("l" + std::to_string(i));
        auto tail = sessions::copy_history_tail(lines);
        ASSERT_EQ(tail.size(), std::min<std::size_t>(size, 512)) << size;
        if (size == 0) continue;
        EXPECT_EQ(tail.front(), "l" + std::to_string(size <= 512 ? 1 : size - 511)) << size;
        EXPECT_EQ(tail.back(), "l" + std::to_string(size)) << size;
    }
}

}  // namespace
}  // namespace velk::test
