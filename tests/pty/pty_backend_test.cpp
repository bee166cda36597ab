// Real programs in real pseudo-terminals.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "daemon/core/runtime.hpp"
#include "daemon/pty/pty_backend.hpp"
#include "platform/process.hpp"
#include "support/pty_session.hpp"
#include "support/scoped_env.hpp"
#include "util/error.hpp"

namespace velk::test {
namespace {

using pty::PtyHandle;
using pty::PtySpawnRequest;

std::set<std::string> open_fds(std::uint32_t pid) {
    std::set<std::string> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        fds.insert(e.path().filename().string());
    }
    return fds;
}

TEST(PtySession, ShellAnswersTypedInput) {
    RunningPty pty;
    pty.start("sh");
    // The arithmetic only appears once the shell ran the line, not in the echo of the input.
    pty.type("echo hi-$((40+2))\n");
    EXPECT_TRUE(pty.wait_for_output("hi-42"));
    EXPECT_TRUE(pty.capture->all_valid_utf8);
}

// Output already waiting in the terminal is handed over in chunks of several reads (each chunk
// costs every reader of the session a wake-up), whole and in order.
TEST(PtySession, QueuedOutputIsHandedOverInJoinedChunks) {
    RunningPty pty;
    pty.batched = true;
    pty.start("sh", {"-c", "head -c 2000000 /dev/zero | tr '\\000' Z; printf end-%d 7"});
    ASSERT_TRUE(pty.wait_for_output("end-7", std::chrono::seconds(120)));
    EXPECT_TRUE(pty.capture->text() == std::string(2000000, 'Z') + "end-7");
    std::lock_guard lock(pty.capture->mutex);
    EXPECT_GT(pty.capture->largest_chunk, 4096u);  // more than one read of the terminal
    EXPECT_LE(pty.capture->largest_chunk, pty::kMaxJoinedOutputBytes);
}

TEST(PtySession, StartsAtRequestedSizeAndResizes) {
    RunningPty pty;
    pty.start("sh", {}, {}, 30, 100);
    EXPECT_EQ(pty.handle->size(), (platform::PtySize{30, 100}));
    pty.type("stty size\n");
    ASSERT_TRUE(pty.wait_for_output("30 100"));

    pty.handle->resize(40, 132);
    EXPECT_EQ(pty.handle->size(), (platform::PtySize{40, 132}));
    pty.type("stty size\n");
    EXPECT_TRUE(pty.wait_for_output("40 132"));
    // Re-applying the same size is accepted, and so is a repaint of a live program.
    EXPECT_NO_THROW(pty.handle->resize(40, 132));
    EXPECT_NO_THROW(pty.handle->request_repaint());
}

TEST(PtySession, RepaintSignalsTheForegroundProgramWithoutChangingTheSize) {
    RunningPty pty;
    pty.start("sh", {"-c", "trap 'echo got-winch' WINCH; echo ready; while :; do sleep 0.05; done"}, {}, 30, 90);
    ASSERT_TRUE(pty.wait_for_output("ready"));
    pty.handle->request_repaint();
    EXPECT_TRUE(pty.wait_for_output("got-winch"));
    EXPECT_EQ(pty.handle->size(), (platform::PtySize{30, 90}));
}

TEST(PtySession, ChildLeadsItsOwnSessionWithThePtyAsControllingTerminal) {
    RunningPty pty;
    pty.start("sleep", {"100"});
    auto pid = pty.handle->pid();
    ASSERT_TRUE(pid);
    auto st = platform::read_proc_stat(*pid);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->session, *pid);
    EXPECT_EQ(st->pgrp, *pid);
    EXPECT_NE(st->tty_nr, 0u);
}

TEST(PtySession, NoDaemonDescriptorLeaksIntoTheChild) {
    // A descriptor opened without close-on-exec, as a careless library might.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    RunningPty pty;
    pty.start("sleep", {"100"});
    // While the program starts, its loader briefly holds descriptors of its own: a leak is one
    // that stays.
    std::set<std::string> fds;
    EXPECT_TRUE(wait_until([&] {
        fds = open_fds(*pty.handle->pid());
        return fds == std::set<std::string>{"0", "1", "2"};
    }));
    ::close(leaky);
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    auto tty = std::filesystem::read_symlink("/proc/" + std::to_string(*pty.handle->pid()) + "/fd/0");
    EXPECT_TRUE(tty.string().starts_with("/dev/pts/")) << tty;
}

TEST(PtySession, ChildStartsWithDefaultSignalsAndEmptyMask) {
    // What the daemon ignores or blocks must not reach the program.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_int {
    }, old_pipe{};
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    RunningPty pty;
    pty.start("grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"});

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);

    ASSERT_TRUE(pty.wait_for_exit());
    ASSERT_TRUE(wait_until([&] { return pty.capture->contains("SigIgn") && pty.capture->contains("SigBlk"); }));
    auto out = pty.capture->text();
    EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
    EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
}

// A line of this process's status, as "Name:\tvalue".
TEST(PtySession, ProgramAndWhatItStartsRunAtNormalPriorityWhereverItsStarterMay) {
    // The thread that starts it runs raised, as the daemon's threads do.
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    if (::setpriority(PRIO_PROCESS, 0, -10) != 0) GTEST_SKIP() << "no right to raise priority here";
    RunningPty pty;
    pty.start("sh", {"-c", "echo \"nice=$(nice)\"; grep Cpus_allowed_list /proc/self/status"});
    // A program that sets its own priority sets it from normal.
    RunningPty program;
    program.start("nice", {"-n", "7", "sleep", "100"});
    ::setpriority(PRIO_PROCESS, 0, own);
    const auto pid = *program.handle->pid();
    EXPECT_TRUE(wait_until([&] {
        std::string name;
        std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> name;
        return name == "sleep";
    }));
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), 7);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(::sched_getscheduler(static_cast<pid_t>(pid)), SCHED_OTHER);
    pty::kill_pty_tree(*program.handle);
    // Its end is told once all it wrote has been handed over.
    ASSERT_TRUE(pty.wait_for_exit());
    EXPECT_TRUE(pty.capture->contains("nice=0\r\n")) << pty.capture->text();
    const std::string processors = own_status_line("Cpus_allowed_list");
    ASSERT_FALSE(processors.empty());
    EXPECT_TRUE(pty.capture->contains(processors + "\r\n")) << pty.capture->text() << " vs " << processors;
}

TEST(PtySession, ExitCodes) {
    struct Case {
        std::vector<std::string> args;
        std::int32_t expected;
    };
    for (const Case& c :
         {Case{{"-c", "exit 0"}, 0}, Case{{"-c", "exit 3"}, 3}, Case{{"-c", "kill -TERM $$"}, 128 + SIGTERM}}) {
        RunningPty pty;
        pty.start("sh", c.args);
        ASSERT_TRUE(pty.wait_for_exit()) << c.args[1];
        EXPECT_EQ(pty.capture->exit_code(), c.expected) << c.args[1];
    }
}

TEST(PtySession, TreeKillEndsGrandchildrenAndReports137) {
    RunningPty pty;
    // One grandchild in the shell's group, one in a group of its own (as job control makes it).
    pty.start("sh", {"-c", "sleep 1000 & setsid sleep 1001 & echo started; wait"});
    ASSERT_TRUE(pty.wait_for_output("started"));
    auto pid = *pty.handle->pid();
    std::vector<std::uint32_t> tree;
    ASSERT_TRUE(wait_until([&] {
        tree = platform::process_descendants(pid);
        return tree.size() >= 2;
    }));

    pty::kill_pty_tree(*pty.handle);
    ASSERT_TRUE(pty.wait_for_exit());
    EXPECT_EQ(pty.capture->exit_code(), 137);
    for (auto p : tree) {
        EXPECT_TRUE(wait_until([&] { return !platform::process_is_running(p); })) << "pid " << p;
    }
}

TEST(PtySession, KillAfterTheShellExitedEndsWhatItLeftInItsSession) {
    RunningPty pty;
    // The background job ignores the hang-up that the session leader's exit sends.
    pty.start("sh", {"-c", "trap '' HUP; sleep 1000 & echo pid=$!"});
    ASSERT_TRUE(pty.wait_for_exit());
    ASSERT_TRUE(pty.wait_for_output("\n"));
    auto text = pty.capture->text();
    auto at = text.find("pid=");
    ASSERT_NE(at, std::string::npos) << text;
    auto left = static_cast<std::uint32_t>(std::stoul(text.substr(at + 4)));
    ASSERT_TRUE(platform::process_is_running(left));

    pty::kill_pty_tree(*pty.handle);
    EXPECT_TRUE(wait_until([&] { return !platform::process_is_running(left); }));
}

TEST(PtySession, KillAfterTheChildWasReapedLeavesOtherProcessesAlone) {
    RunningPty pty;
    pty.start("true");
    ASSERT_TRUE(pty.wait_for_exit());
    // The pid may be recycled by now; the kill must be harmless either way.
    pty::kill_pty_tree(*pty.handle);
    EXPECT_TRUE(platform::process_is_running(static_cast<std::uint32_t>(::getpid())));
}

TEST(PtySession, OutputEndsAtEioWithEverythingDeliveredAndInputIsRefusedFromThen) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> reader_alive = token;
    auto capture = std::make_shared<PtyCapture>();
    PtySpawnRequest req;
    req.command = "sh";
    req.args = {"-c", "printf 'line1\\nfinal'"};
    req.working_dir = "/tmp";
    req.executor = pty_test_loop();
    req.on_output = [capture, token = std::move(token)](std::string chunk) {
        std::lock_guard lock(capture->mutex);
        capture->output += chunk;
    };
    auto handle = PtyHandle::spawn_pty(std::move(req));
    pty::start_pty_exit_watch(handle.take_exit_watch(), [](auto) {});
    // The reader releases its sink only when it has seen the end of output.
    ASSERT_TRUE(wait_until([&] { return reader_alive.expired(); }));
    EXPECT_EQ(capture->text(), "line1\r\nfinal");
    // The terminal hung up: a keystroke is refused, not swallowed by a master nobody reads.
    EXPECT_FALSE(handle.input_tx().push("late"));
}

// Masters of terminals this process holds.
std::size_t open_masters() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target == "/dev/ptmx" || target == "/dev/pts/ptmx") ++n;
    }
    return n;
}

// A program that leaves one of its own behind in a session of its own, holding the terminal: its
// output never ends, yet once the program's end is told and its handle goes, the master closes.
TEST(PtySession, ATerminalHeldPastItsProgramIsLetGoWithItsHandle) {
    const std::size_t before = open_masters();
    auto capture = std::make_shared<PtyCapture>();
    PtySpawnRequest req;
    req.command = "sh";
    req.args = {"-c", "(setsid sleep 300 & echo held=$!); sleep 0.2"};
    req.working_dir = "/tmp";
    req.executor = pty_test_loop();
    req.on_output = [capture](std::string chunk) {
        std::lock_guard lock(capture->mutex);
        capture->output += chunk;
    };
    std::optional<PtyHandle> handle(PtyHandle::spawn_pty(std::move(req)));
    // Told on the terminals' loop, which outlives the test: it keeps its own flag.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    pty::start_pty_exit_watch(handle->take_exit_watch(), [ended](auto) { *ended = true; });
    ASSERT_TRUE(wait_until([&] { return capture->contains("\n"); }));
    const auto text = capture->text();
    const auto at = text.find("held=");
    ASSERT_NE(at, std::string::npos) << text;
    const auto holder = static_cast<pid_t>(std::stol(text.substr(at + 5)));
    ASSERT_TRUE(wait_until([&] { return ended->load(); }));
    EXPECT_EQ(open_masters(), before + 1);
    handle.reset();
    EXPECT_TRUE(wait_until([&] { return open_masters() == before; })) << open_masters() << " masters open";
    EXPECT_TRUE(platform::process_is_running(static_cast<std::uint32_t>(holder)));
    ::kill(holder, SIGKILL);
}

// With a burst sink, output already waiting is handed over together (a flood arrives in bursts
// of several reads), nothing is lost or reordered, and the end of output flushes the last burst.
TEST(PtySession, BurstSinkGetsEveryByteInOrderInBursts) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> reader_alive = token;
    struct Bursts {
        std::mutex mutex;
        std::string output;
        std::size_t calls = 0;
        std::size_t chunks = 0;
    };
    auto bursts = std::make_shared<Bursts>();
    PtySpawnRequest req;
    req.command = "sh";
    req.args = {"-c", "i=0; while [ $i -lt 2000 ]; do echo \"line $i of the flood\"; i=$((i+1)); done; printf final"};
    req.working_dir = "/tmp";
    req.executor = pty_test_loop();
    req.on_output = [](std::string) { ADD_FAILURE() << "the burst sink takes the output"; };
    req.on_output_batch = [bursts, token = std::move(token)](std::vector<std::string>& chunks) {
        std::lock_guard lock(bursts->mutex);
        ++bursts->calls;
        bursts->chunks += chunks.size();
        for (auto& c : chunks) bursts->output += c;
        chunks.clear();
    };
    auto handle = PtyHandle::spawn_pty(std::move(req));
    pty::start_pty_exit_watch(handle.take_exit_watch(), [](auto) {});
    ASSERT_TRUE(wait_until([&] { return reader_alive.expired(); }));
    std::string expected;
    for (int i = 0; i < 2000; ++i) expected += "line " + std::to_string(i) + " of the flood\r\n";
    expected += "final";
    std::lock_guard lock(bursts->mutex);
    EXPECT_EQ(bursts->output, expected);
}

// The loops a terminal is moved between: one thread each, never freed (as pty_test_loop).
boost::asio::any_io_executor other_loop(int which, std::thread::id& thread) {
    struct Loop {
        boost::asio::io_context io{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
        std::thread::id thread;
    };
    static Loop* loops[2] = {};
    static std::once_flag made;
    std::call_once(made, [] {
        for (auto*& loop : loops) {
            loop = new Loop;
            std::thread runs([loop] { loop->io.run(); });
            loop->thread = runs.get_id();
            runs.detach();
        }
    });
    thread = loops[which]->thread;
    return loops[which]->io.get_executor();
}

// Two of the daemon's own loops of one thread, where a terminal runs without a strand.
boost::asio::any_io_executor daemon_loop(int which, std::thread::id& thread) {
    auto loop = velk::session_watch_executor(static_cast<std::size_t>(which));
    std::promise<std::thread::id> runs;
    boost::asio::post(loop, [&runs] { runs.set_value(std::this_thread::get_id()); });
    thread = runs.get_future().get();
    return loop;
}

// A terminal follows the loop that types into it: moved back and forth while its program floods,
// it loses, repeats and reorders nothing, reads on the loop it moved to, and still takes input
// and reports its end. On loops the daemon does not know to run on one thread it runs on a strand
// of each, on the daemon's own loops on the loop itself.
struct Loops {
    const char* name;
    boost::asio::any_io_executor (*make)(int, std::thread::id&);
};
void PrintTo(const Loops& l, std::ostream* os) { *os << l.name; }

class TerminalMovedBetweenLoops : public ::testing::TestWithParam<Loops> {};

TEST_P(TerminalMovedBetweenLoops, WhileItFloodsKeepsEveryByte) {
    std::thread::id threads[2];
    const boost::asio::any_io_executor loops[2] = {GetParam().make(0, threads[0]), GetParam().make(1, threads[1])};
    ASSERT_NE(threads[0], threads[1]);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> reader_alive = token;
    struct Seen {
        std::mutex mutex;
        std::string output;
        std::thread::id last_thread;
    };
    auto seen = std::make_shared<Seen>();
    PtySpawnRequest req;
    req.command = "sh";
    req.args = {"-c",
                "stty -echo; i=0; while [ $i -lt 20000 ]; do echo \"line $i\"; i=$((i+1)); "
                "[ $i -eq 10000 ] && { read go; stty echo; }; done; read x; echo got-$x; printf final"};
    req.working_dir = "/tmp";
    req.executor = loops[0];
    req.on_output_batch = [seen, token = std::move(token)](std::vector<std::string>& chunks) {
        std::lock_guard lock(seen->mutex);
        seen->last_thread = std::this_thread::get_id();
        for (auto& c : chunks) seen->output += c;
        chunks.clear();
    };
    auto handle = PtyHandle::spawn_pty(std::move(req));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    pty::start_pty_exit_watch(handle.take_exit_watch(), [ended](auto) { *ended = true; });
    auto text = [&] {
        std::lock_guard lock(seen->mutex);
        return seen->output;
    };
    // Moved on each piece of output while the flood lasts. The flood waits halfway for a line,
    // sent from the other loop, so that it is moved at least once while it lasts however the
    // machine schedules this thread.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t moves = 0;
    bool released = false;
    for (std::size_t had = 0;;) {
        const auto now = text();
        if (now.find("line 19999\r\n") != std::string::npos) break;
        if (!released && now.find("line 9999\r\n") != std::string::npos) {
            handle.follow(loops[moves++ % 2]);
            handle.input_tx().push("\n");
            released = true;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "output stopped after " << moves << " moves";
        if (now.size() != had) {
            had = now.size();
            handle.follow(loops[moves++ % 2]);
        }
        std::this_thread::yield();
    }
    // Each keystroke asks it to move (as a connection's does); a typed and erased character's
    // echo shows where it reads.
    EXPECT_TRUE(wait_until([&] {
        handle.follow(loops[1]);
        handle.input_tx().push("a\x7f");
        std::lock_guard lock(seen->mutex);
        return seen->last_thread == threads[1];
    }));
    handle.input_tx().push("abc\n");
    ASSERT_TRUE(wait_until([&] { return reader_alive.expired() && ended->load(); }));
    std::string expected;
    for (int i = 0; i < 20000; ++i) expected += "line " + std::to_string(i) + "\r\n";
    EXPECT_EQ(text().substr(0, expected.size()), expected);
    EXPECT_GT(moves, 1u);
    EXPECT_NE(text().find("got-abc\r\nfinal"), std::string::npos) << text().substr(expected.size());
}

// Typists on two loops take turns: each keystroke asks the terminal onto its typist's loop, as a
// connection's does, while what it typed is still being written and echoed. Every keystroke
// arrives once and in the order typed, and its echo comes back in that order.
TEST_P(TerminalMovedBetweenLoops, KeystrokesKeepTheirOrderWhileItFollowsEachTypist) {
    std::thread::id threads[2];
    const boost::asio::any_io_executor loops[2] = {GetParam().make(0, threads[0]), GetParam().make(1, threads[1])};
    auto seen = std::make_shared<std::pair<std::mutex, std::string>>();
    PtySpawnRequest req;
    req.command = "sh";
    req.args = {"-c",
                "stty -echo; echo ready; while read line; do [ \"$line\" = end ] && exit 0; echo \"got $line\"; done"};
    req.working_dir = "/tmp";
    req.executor = loops[0];
    req.on_output_batch = [seen](std::vector<std::string>& chunks) {
        std::lock_guard lock(seen->first);
        for (auto& c : chunks) seen->second += c;
        chunks.clear();
    };
    auto handle = PtyHandle::spawn_pty(std::move(req));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    pty::start_pty_exit_watch(handle.take_exit_watch(), [ended](auto) { *ended = true; });
    // Typed once the terminal echoes nothing itself: the program's answers are all there is.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(seen->first);
        return seen->second == "ready\r\n";
    }));
    constexpr int kKeys = 3000;
    std::string expected = "ready\r\n";
    for (int i = 0; i < kKeys; ++i) {
        handle.follow(loops[i % 2]);
        ASSERT_TRUE(handle.input_tx().push("k" + std::to_string(i) + "\n"));
        expected += "got k" + std::to_string(i) + "\r\n";
    }
    ASSERT_TRUE(handle.input_tx().push("end\n"));
    ASSERT_TRUE(wait_until([&] { return ended->load(); }, std::chrono::seconds(60)));
    std::lock_guard lock(seen->first);
    EXPECT_EQ(seen->second, expected);
}

// A terminal typed into from another loop follows its typist, and goes back to the loop it
// started on once its program floods, for as long as the flood lasts even while it is typed
// into; a moment after the flood it follows its typist again. Nothing is lost or reordered.
TEST_P(TerminalMovedBetweenLoops, AFloodGoesBackToItsOwnLoopAndTheTypistGetsItAfter) {
    std::thread::id threads[2];
    const boost::asio::any_io_executor loops[2] = {GetParam().make(0, threads[0]), GetParam().make(1, threads[1])};
    struct Seen {
        std::mutex mutex;
        std::string output;
        std::thread::id last_thread;
        std::size_t flood_bytes_home = 0;  // 'Z' read on the loop it started on
    };
    auto seen = std::make_shared<Seen>();
    PtySpawnRequest req;
    req.command = "sh";
    req.args = {"-c",
                "stty -echo; echo ready; read go; head -c 8000000 /dev/zero | tr '\\000' Z; echo; echo flooded; "
                "stty echo; read x; echo got-$x"};
    req.working_dir = "/tmp";
    req.executor = loops[0];
    req.on_output_batch = [seen, home = threads[0]](std::vector<std::string>& chunks) {
        std::lock_guard lock(seen->mutex);
        seen->last_thread = std::this_thread::get_id();
        for (auto& c : chunks) {
            if (seen->last_thread == home)
                seen->flood_bytes_home += static_cast<std::size_t>(std::count(c.begin(), c.end(), 'Z'));
            seen->output += c;
        }
        chunks.clear();
    };
    auto handle = PtyHandle::spawn_pty(std::move(req));
    std::atomic<bool> ended{false};
    pty::start_pty_exit_watch(handle.take_exit_watch(), [&ended](auto) { ended = true; });
    auto text = [&] {
        std::lock_guard lock(seen->mutex);
        return seen->output;
    };
    ASSERT_TRUE(wait_until([&] { return text().find("ready\r\n") != std::string::npos; }));
    // The typist's loop takes it, as a connection's keystroke does.
    handle.follow(loops[1]);
    handle.input_tx().push("\n");
    // Typed into all through the flood: it still reads the flood on its own loop.
    ASSERT_TRUE(wait_until(
        [&] {
            handle.follow(loops[1]);
            return text().find("flooded\r\n") != std::string::npos;
        },
        std::chrono::seconds(60)));
    {
        std::lock_guard lock(seen->mutex);
        EXPECT_GT(seen->flood_bytes_home, 4000000u) << "the flood was read on the typist's loop";
    }
    // The flood over, it follows the typist again: an erased character's echo shows where.
    EXPECT_TRUE(wait_until([&] {
        handle.follow(loops[1]);
        handle.input_tx().push("a\x7f");
        std::lock_guard lock(seen->mutex);
        return seen->last_thread == threads[1];
    }));
    handle.input_tx().push("abc\n");
    ASSERT_TRUE(wait_until([&] { return ended.load(); }, std::chrono::seconds(60)));
    const auto all = text();
    const auto flood_at = all.find('Z');
    ASSERT_NE(flood_at, std::string::npos);
    EXPECT_EQ(all.substr(flood_at, 8000000), std::string(8000000, 'Z'));
    EXPECT_NE(all.find("got-abc"), std::string::npos)
        << all.substr(all.size() - std::min<std::size_t>(all.size(), 200));
}

INSTANTIATE_TEST_SUITE_P(PtySession, TerminalMovedBetweenLoops,
                         ::testing::Values(Loops{"OnStrands", &other_loop}, Loops{"OnTheDaemonsLoops", &daemon_loop}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PtySession, MultiByteOutputArrivesWholeAndValid) {
    RunningPty pty;
    // 3000 three-byte characters: reads of 4096 bytes cut some of them in two.
    pty.start("sh", {"-c", "i=0; while [ $i -lt 3000 ]; do printf '\\342\\202\\254'; i=$((i+1)); done; printf END"});
    ASSERT_TRUE(pty.wait_for_output("END"));
    std::string expected;
    for (int i = 0; i < 3000; ++i) expected += "\u20AC";
    expected += "END";
    EXPECT_EQ(pty.capture->text(), expected);
    EXPECT_TRUE(pty.capture->all_valid_utf8);
}

TEST(PtySession, InvalidBytesBecomeReplacementAndOutputFlows) {
    RunningPty pty;
    pty.start("sh", {"-c", "printf 'a\\377b\\300\\257c'"});
    ASSERT_TRUE(pty.wait_for_exit());
    ASSERT_TRUE(pty.wait_for_output("c"));
    EXPECT_EQ(pty.capture->text(), "a\uFFFDb\uFFFD\uFFFDc");
}

TEST(PtySession, EnvironmentReachesTheChild) {
    ScopedEnv inherited{{"CLAUDECODE", "from-daemon"}};
    RunningPty pty;
    pty.start("env", {}, {{"VELK_SESSION_ID", "s-1"}, {"PELORA_TEAM_ID", "t-9"}});
    ASSERT_TRUE(pty.wait_for_exit());
    ASSERT_TRUE(pty.wait_for_output("TERM="));
    auto out = pty.capture->text();
    for (const char* want : {"TERM=xterm-256color", "CLAUDE_CODE_FORCE_SYNC_OUTPUT=1", "VELK_SESSION_ID=s-1",
                             "PELORA_SESSION_ID=s-1", "VELK_TEAM_ID=t-9", "PELORA_TEAM_ID=t-9"}) {
        EXPECT_NE(out.find(want), std::string::npos) << want;
    }
    EXPECT_EQ(out.find("CLAUDECODE="), std::string::npos);
    EXPECT_EQ(pty.handle->workload_id(), "s-1");
    EXPECT_EQ(pty.handle->reap_id(), std::nullopt);
}

TEST(PtySession, StartsInTheWorkingDirectory) {
    TempDir dir;
    RunningPty pty;
    pty.start("pwd", {}, {}, 24, 80, dir.path().string());
    ASSERT_TRUE(pty.wait_for_exit());
    EXPECT_TRUE(pty.wait_for_output(dir.path().string()));
}

TEST(PtySession, SpawnFailuresNameTheirCause) {
    TempDir dir;
    write_file(dir.path() / "file", "x");
    write_file(dir.path() / "garbage", "\x01\x02 not a program");
    std::filesystem::permissions(dir.path() / "garbage", std::filesystem::perms::owner_all);
    struct Case {
        std::string command;
        std::string working_dir;
        std::string expected_prefix;
    };
    for (const Case& c : {
             Case{"sh", (dir.path() / "missing").string(),
                  "working directory does not exist on this host: " + (dir.path() / "missing").string()},
             Case{"sh", (dir.path() / "file").string(),
                  "working directory is not a directory on this host: " + (dir.path() / "file").string()},
             Case{"no-such-program-velk", dir.path().string(), "failed to spawn PTY process: "},
             Case{(dir.path() / "garbage").string(), dir.path().string(), "failed to spawn PTY process: cannot start"},
         }) {
        PtySpawnRequest req;
        req.command = c.command;
        req.working_dir = c.working_dir;
        req.executor = pty_test_loop();
        req.on_output = [](std::string) {};
        try {
            PtyHandle::spawn_pty(std::move(req));
            ADD_FAILURE() << "spawn succeeded for " << c.command << " in " << c.working_dir;
        } catch (const Error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.expected_prefix)) << e.what();
        }
    }
}

TEST(PtySession, InputFailsOnceTheWriterHasEnded) {
    RunningPty pty;
    pty.start("true");
    ASSERT_TRUE(pty.wait_for_exit());
    // With the slave gone the next write fails; from then on pushes are refused.
    EXPECT_TRUE(wait_until([&] { return !pty.handle->input_tx().push("x"); }));
}

// A terminal given to an account is the account's as a login makes it, and exactly as it was
// once given back, the second time nothing.
TEST(TerminalGrant, GivesTheDeviceAsALoginDoesAndTakesItBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a terminal to another account needs root";
    auto pair = platform::open_pty({});
    struct stat before {
    }, st{};
    ASSERT_EQ(::stat(pair.slave_path.c_str(), &before), 0);
    const group* tty = ::getgrnam("tty");
    {
        auto grant = platform::TerminalGrant::give(pair.slave_path, {54321, 54322});
        ASSERT_EQ(::stat(pair.slave_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 54321u);
        EXPECT_EQ(st.st_gid, tty ? tty->gr_gid : 54322u);
        EXPECT_EQ(st.st_mode & 07777, tty ? 0620u : 0600u);
        grant.give_back();
        ASSERT_EQ(::stat(pair.slave_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, before.st_uid);
        EXPECT_EQ(st.st_gid, before.st_gid);
        EXPECT_EQ(st.st_mode, before.st_mode);
        ASSERT_EQ(::chmod(pair.slave_path.c_str(), 0604), 0);
    }
    // Given back once: its end leaves the device as it stands.
    ASSERT_EQ(::stat(pair.slave_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    { auto grant = platform::TerminalGrant::give(pair.slave_path, {54321, 54322}); }
    ASSERT_EQ(::stat(pair.slave_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, before.st_uid);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

}  // namespace
}  // namespace velk::test
