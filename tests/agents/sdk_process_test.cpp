// An agent process started over pipes: its stream tasks, its end, and what a turn sent to a
// process that has gone says.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon/agents/sdk_process.hpp"
#include "daemon/agents/sdk_streams.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/sessions/agent_usage.hpp"
#include "daemon/sessions/output_stream.hpp"
#include "daemon/sessions/session.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace velk::agents {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct Runner {
    TaskScope tasks;
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~Runner() {
        work.reset();
        io.stop();
        thread.join();
    }
    template <typename T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io, std::move(task), asio::use_future).get();
    }
};

std::string write_script(const std::filesystem::path& dir, const std::string& body) {
    auto path = dir / "agent.sh";
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

struct Launched {
    std::shared_ptr<sessions::AgentBackend> backend;
    std::shared_ptr<sessions::SessionOutput> output;
    std::shared_ptr<sessions::CompletionSlot> completion;
};

Launched launch(Runner& r, wire::AgentProvider provider, const std::string& program, const std::string& dir,
                std::vector<std::string> extra_args = {}) {
    sessions::BackendLaunch l;
    l.session_id = Uuid::new_v4();
    l.provider = provider;
    l.program = program;
    l.working_dir = dir;
    l.extra_args = std::move(extra_args);
    l.output = std::make_shared<sessions::SessionOutput>();
    l.resume_cell = std::make_shared<sessions::ResumeIdCell>();
    l.usage = sessions::new_session_usage();
    l.completion = std::make_shared<sessions::CompletionSlot>();
    l.tasks = &r.tasks;
    Launched out{nullptr, l.output, l.completion};
    out.backend = r.run(SdkProcess::start(std::move(l)));
    return out;
}

// What an agent's end was told with. The end is told on the runner's thread, which outlives the
// test's locals (a wait that ran out leaves it still to come): its sink shares this instead.
struct Ended {
    void told(std::optional<std::int32_t> c, std::uint64_t g) {
        code = c;
        generation = g;
    }
    bool reported() const { return generation.load() != 0; }

    std::optional<std::int32_t> code;  // read once the generation is set
    std::atomic<bool> complete_output{false};
    std::atomic<std::uint64_t> generation{0};
};

TEST(SdkProcess, TurnToAnExitedAgentReportsItsLastErrorLine) {
    test::TempDir dir;
    Runner r;
    auto program = write_script(dir.path(), "echo 'not JSON'\necho 'fatal: no credentials' >&2\nexit 1\n");
    auto l = launch(r, wire::AgentProvider::Claude, program, dir.path().string());
    const auto ended = std::make_shared<Ended>();
    l.completion->arm(7, [ended](std::optional<std::int32_t> c, std::uint64_t g) { ended->told(c, g); });
    ASSERT_TRUE(test::wait_until([&] { return ended->reported(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(l.backend->exited());
    EXPECT_EQ(ended->code, 1);
    EXPECT_EQ(ended->generation, 7u);
    try {
        r.run(l.backend->deliver("hello"));
        FAIL() << "delivered to an exited agent";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "agent process exited: fatal: no credentials");
    }
    auto frames = l.output->since(0);
    ASSERT_FALSE(frames.gap);
    std::vector<std::string> texts;
    for (const auto& c : frames.chunks) texts.push_back(c.data());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "not JSON"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), R"({"type":"stderr","data":"fatal: no credentials"})"),
              texts.end());
}

bool output_has(sessions::SessionOutput& output, const std::string& needle) {
    for (const auto& c : output.since(0).chunks)
        if (c.data().find(needle) != std::string::npos) return true;
    return false;
}

TEST(SdkProcess, InitializeRequestGoesFirstWhenPermissionsTravelOverThePipes) {
    test::TempDir dir;
    Runner r;
    const std::string stand_in = std::string(VELK_SOURCE_DIR) + "/tests/agents/stand_in_agent.py";
    auto l =
        launch(r, wire::AgentProvider::Claude, stand_in, dir.path().string(), {"--permission-prompt-tool", "stdio"});
    ASSERT_TRUE(test::wait_until([&] { return output_has(*l.output, "velk-init-"); }, std::chrono::seconds(20)));
    r.run(l.backend->deliver("hello"));
    ASSERT_TRUE(test::wait_until([&] { return output_has(*l.output, "done: hello"); }, std::chrono::seconds(20)));
    // Its end is reported on the runner's loop: the loop outlives it.
    const auto ended = std::make_shared<Ended>();
    l.completion->arm(1, [ended](std::optional<std::int32_t> c, std::uint64_t g) { ended->told(c, g); });
    l.backend->stop();
    EXPECT_TRUE(test::wait_until([&] { return ended->reported(); }, std::chrono::seconds(20)));
}

TEST(SdkProcess, MissingProgramFailsWithTheProvidersHint) {
    test::TempDir dir;
    Runner r;
    try {
        launch(r, wire::AgentProvider::Codex, "no-such-agent-program", dir.path().string());
        FAIL() << "started a missing program";
    } catch (const std::exception& e) {
        EXPECT_TRUE(
            std::string(e.what()).starts_with("failed to spawn codex CLI (no-such-agent-program). Is it installed and "
                                              "in PATH? Install via: npm install -g @openai/codex"))
            << e.what();
    }
}

TEST(SdkProcess, StopKillsTheAgentAndWhatItStartedAndReportsItsEnd) {
    test::TempDir dir;
    Runner r;
    const auto pidfile = dir.path() / "grandchild.pid";
    auto program = write_script(dir.path(), "sleep 300 &\necho $! > '" + pidfile.string() + "'\nexec sleep 60\n");
    auto l = launch(r, wire::AgentProvider::Claude, program, dir.path().string());
    const auto ended = std::make_shared<Ended>();
    l.completion->arm(1, [ended](std::optional<std::int32_t> c, std::uint64_t g) { ended->told(c, g); });
    ASSERT_TRUE(test::wait_until([&] { return test::read_file(pidfile).ends_with("\n"); }, std::chrono::seconds(20)));
    const auto grandchild = static_cast<std::uint32_t>(std::stoul(test::read_file(pidfile)));
    EXPECT_FALSE(l.backend->exited());
    l.backend->stop();
    ASSERT_TRUE(test::wait_until([&] { return ended->reported(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(l.backend->exited());
    // Gone, or a zombie waiting for whoever inherited it.
    EXPECT_TRUE(test::wait_until([&] {
        auto stat = platform::read_proc_stat(grandchild);
        return !stat || stat->state == 'Z';
    })) << "the agent's own child survived the stop";
}

constexpr const char* kLinesThenExit = "read turn\nseq 1 5000 | sed 's/^/line /'\necho 'last words' >&2\nexit 0\n";

// One turn of kLinesThenExit, an agent that writes 5,000 lines, then "last words" on standard
// error, and exits: whether its end was reported after all of them. With `slow_capture` a capture
// takes one chunk a millisecond meanwhile, and once stops for 4 s.
bool end_follows_the_last_lines(Runner& r, const std::string& program, const std::string& dir, bool slow_capture) {
    auto l = launch(r, wire::AgentProvider::Claude, program, dir);
    const auto ended = std::make_shared<Ended>();
    l.completion->arm(1, [ended, output = l.output](std::optional<std::int32_t> c, std::uint64_t g) {
        ended->complete_output = output_has(*output, "line 5000") && output_has(*output, "last words");
        ended->told(c, g);
    });
    std::optional<BroadcastReceiver<sessions::OutputChunk>> capture;
    if (slow_capture) capture.emplace(l.output->subscribe_lossless());
    std::atomic<bool> stop{false};
    std::thread slow([&] {
        for (int taken = 0; capture && !stop; ++taken) {
            capture->try_recv();
            // Once, a pause as long as a busy host gives a starved thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(taken == 1000 ? 4000 : 1));
        }
    });
    r.run(l.backend->deliver("go"));
    const bool reported = test::wait_until([&] { return ended->reported(); }, std::chrono::seconds(60));
    stop = true;
    slow.join();
    EXPECT_TRUE(reported) << "no end reported";
    return reported && ended->complete_output.load();
}

TEST(SdkProcess, EndIsReportedAfterEveryLineTheAgentWrote) {
    test::TempDir dir;
    Runner r;
    // Lines written just before the exit, fewer than the ring holds: the pipes still hold some
    // when the process ends.
    auto program = write_script(dir.path(), kLinesThenExit);
    for (int round = 0; round < 5; ++round)
        EXPECT_TRUE(end_follows_the_last_lines(r, program, dir.path().string(), false))
            << "round " << round << ": the end was reported before the last lines";
}

// A capture that stores slowly holds the readers back: the rest of the agent's lines are still
// on their way, however long after the process ended they come, and however long the capture
// stops meanwhile.
TEST(SdkProcess, EndWaitsForTheLastLinesWhileASlowCaptureTakesThem) {
    test::TempDir dir;
    Runner r;
    auto program = write_script(dir.path(), kLinesThenExit);
    EXPECT_TRUE(end_follows_the_last_lines(r, program, dir.path().string(), true))
        << "the end was reported before the last lines";
}

// Something the agent started keeps its pipe open and writes on: the end is reported once the
// agent's own lines are out, not when the pipe closes.
TEST(SdkProcess, EndIsReportedWhileWhatTheAgentStartedKeepsWritingToItsPipe) {
    test::TempDir dir;
    Runner r;
    const auto pidfile = dir.path() / "ticker.pid";
    auto program = write_script(
        dir.path(), "read turn\n(trap '' PIPE; for i in $(seq 1 300); do echo tick; sleep 0.1; done) &\necho $! > '" +
                        pidfile.string() + "'\necho 'last words'\nexit 0\n");
    auto l = launch(r, wire::AgentProvider::Claude, program, dir.path().string());
    const auto ended = std::make_shared<Ended>();
    l.completion->arm(1, [ended, output = l.output](std::optional<std::int32_t> c, std::uint64_t g) {
        ended->complete_output = output_has(*output, "last words");
        ended->told(c, g);
    });
    r.run(l.backend->deliver("go"));
    const bool reported = test::wait_until([&] { return ended->reported(); }, std::chrono::seconds(20));
    ASSERT_TRUE(test::wait_until([&] { return test::read_file(pidfile).ends_with("\n"); }, std::chrono::seconds(20)));
    const auto ticker = static_cast<pid_t>(std::stol(test::read_file(pidfile)));
    // The pipe the ticker writes into: once the end is reported, the daemon holds no end of it.
    std::error_code ec;
    const auto pipe = fs::read_symlink("/proc/" + std::to_string(ticker) + "/fd/1", ec);
    const bool let_go = test::wait_until(
        [&] {
            for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
                std::error_code link_ec;
                if (fs::read_symlink(fd.path(), link_ec) == pipe) return false;
            }
            return true;
        },
        std::chrono::seconds(20));
    ::kill(ticker, SIGKILL);
    ASSERT_TRUE(reported) << "the end waited for the ticker, which ticks for 30 s";
    EXPECT_TRUE(ended->complete_output.load());
    EXPECT_FALSE(pipe.empty()) << ec.message();
    EXPECT_TRUE(let_go) << "the reader of the agent's output outlived the agent";
}

// The agent ended with its last line in a pipe that something it started still holds, while the
// readers' loop was busy with other work: the end comes only once that line is out, even where
// the I/O library has already taken it from the pipe for a read that has not been handled yet.
TEST(SdkProcess, EndWaitsForALastLineTakenFromAHeldPipeButNotYetHandled) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::UniqueFd read_end(fds[0]);
    platform::UniqueFd held(fds[1]);
    const std::string last = "{\"type\":\"result\"}\n";
    ASSERT_EQ(::write(held.get(), last.data(), last.size()), static_cast<ssize_t>(last.size()));

    TaskScope tasks;
    asio::io_context io;
    auto output = std::make_shared<sessions::SessionOutput>();
    StreamCells cells;
    cells.output = output;
    auto open = std::make_shared<OpenStreams>(io.get_executor(), 1);
    start_stdout_reader(std::move(read_end), cells, open, tasks);
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    asio::post(io, [&] {
        holding = true;
        test::wait_until([&] { return release.load(); }, std::chrono::seconds(20));
    });
    std::thread loop([&] { io.run(); });
    ASSERT_TRUE(test::wait_until([&] { return holding.load(); }, std::chrono::seconds(20)));

    // The end runs on the readers' strand, once the loop has finished its other work.
    std::atomic<bool> published{false};
    auto end = [&]() -> asio::awaitable<bool> {
        const bool drained = co_await open->drain(std::chrono::seconds(3));
        published = output_has(*output, "result");
        co_return drained;
    };
    auto drained = asio::co_spawn(open->strand(), end(), asio::use_future);
    release = true;
    EXPECT_TRUE(drained.get()) << "the end waited its limit";
    held.reset();
    loop.join();
    EXPECT_TRUE(published) << "the end came before the agent's last line";
    EXPECT_TRUE(output_has(*output, "result"));
}

}  // namespace
}  // namespace velk::agents
