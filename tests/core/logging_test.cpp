// Log filter directives, the size-rotated log file and the queue of lines bound for it.
#include <gtest/gtest.h>

#include <sstream>

#include "daemon/core/log_file_queue.hpp"
#include "daemon/core/log_filter.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/logging.hpp"
#include "daemon/core/rotating_log_writer.hpp"
#include "support/test_support.hpp"

namespace velk::log {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(LogFilter, DirectivesSelectByLongestTargetPrefix) {
    struct Case {
        std::string filter;
        Level level;
        std::string target;
        bool enabled;
    };
    // The most specific matching directive decides, not the strictest or the first. With
    // "velk_daemon=error,velk_daemon::x=trace", target velk_daemon::x matches both and takes
    // trace. Under "warn,velk_daemon::server=debug", velk_daemon::logging matches no named target,
    // so the bare warn applies and info is refused. An empty filter still passes errors, and a
    // directive with an unknown level is skipped while the rest of the list holds.
    for (const auto& c : std::vector<Case>{
             {"warn", Level::warn, "velk_daemon", true},
             {"warn", Level::info, "velk_daemon", false},
             {"info", Level::info, "velk_daemon::server", true},
             {"warn,velk_daemon::server=debug", Level::debug, "velk_daemon::server", true},
             {"warn,velk_daemon::server=debug", Level::debug, "velk_daemon::server::tls", true},
             {"warn,velk_daemon::server=debug", Level::info, "velk_daemon::logging", false},
             {"debug,velk_daemon=error", Level::warn, "velk_daemon::x", false},
             {"velk_daemon=error,velk_daemon::x=trace", Level::trace, "velk_daemon::x", true},
             {"off", Level::error, "velk_daemon", false},
             {"", Level::error, "velk_daemon", true},
             {"", Level::warn, "velk_daemon", false},
             {"bogus=levels,info", Level::info, "velk", true},
             {"WARN", Level::warn, "x", true},
         }) {
        // The filter is parsed afresh for each case, so no directive carries over to the next one.
        EXPECT_EQ(LogFilter::parse(c.filter).enabled(c.level, c.target), c.enabled)
            << "'" << c.filter << "' " << c.target;
    }
}

TEST(LogFilter, DefaultLetsClusterInfoThroughOnly) {
    auto f = LogFilter::default_filter();
    EXPECT_FALSE(f.enabled(Level::info, log_target::logging));
    EXPECT_TRUE(f.enabled(Level::warn, log_target::logging));
    // The targets the cluster code logs under.
    for (auto target : {log_target::cluster_node, log_target::cluster_transport, log_target::cluster_relay,
                        log_target::cluster_bridge}) {
        EXPECT_TRUE(f.enabled(Level::info, target)) << target;
        EXPECT_FALSE(f.enabled(Level::debug, target)) << target;
    }
    // And what an operator looks for: where it listens, a reload, the stop; nothing else of the daemon's.
    EXPECT_TRUE(f.enabled(Level::info, log_target::lifecycle));
    EXPECT_FALSE(f.enabled(Level::debug, log_target::lifecycle));
    // And the sign-ins and sessions of the clients.
    EXPECT_TRUE(f.enabled(Level::info, log_target::activity));
    EXPECT_FALSE(f.enabled(Level::debug, log_target::activity));
    EXPECT_FALSE(f.enabled(Level::info, log_target::daemon));
    // A target without a directive of its own falls back to the default level, which lets warnings
    // through but not info.
    EXPECT_FALSE(f.enabled(Level::info, log_target::server_ws));
}

TEST(RotatingLogWriter, RotatesWhenALineWouldReachTheLimit) {
    TempDir dir;
    auto path = dir.path() / "velkd.log";
    // The 90 bytes are there before the writer opens the file, so its count has to start from the
    // existing size and not from zero.
    write_file(path, std::string(90, 'x'));
    RotatingLogWriter w(path, 100, 10);
    std::error_code ec;
    EXPECT_EQ(w.write("123456789", ec), 9u);  // 99 < 100: stays
    EXPECT_EQ(w.written(), 99u);
    EXPECT_EQ(w.write("a", ec), 1u);  // 100 reaches the limit: rotate first
    EXPECT_FALSE(ec);
    EXPECT_EQ(read_file(path), "a");
    EXPECT_EQ(read_file(dir.path() / "velkd.log.1").size(), 99u);
    // Masking with perms::all and comparing for equality means any group or other bit on the new
    // file fails the test, not just a missing owner bit.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(RotatingLogWriter, ShiftsNumberedFilesAndKeepsTen) {
    TempDir dir;
    auto path = dir.path() / "velkd.log";
    // Each numbered file holds its own number as content, so a shift that overwrote a file before
    // moving it would show up as a wrong digit.
    for (int i = 1; i <= 9; ++i) write_file(dir.path() / ("velkd.log." + std::to_string(i)), std::to_string(i));
    write_file(path, "current");
    RotatingLogWriter w(path, 10, 10);
    std::error_code ec;
    // 7 bytes present plus 8 new ones make 15, past the limit of 10, so this single write triggers
    // the whole shift.
    w.write("new line", ec);
    EXPECT_EQ(read_file(path), "new line");
    EXPECT_EQ(read_file(dir.path() / "velkd.log.1"), "current");
    EXPECT_EQ(read_file(dir.path() / "velkd.log.2"), "1");
    EXPECT_EQ(read_file(dir.path() / "velkd.log.9"), "8");
    // Ten files counts the live one: velkd.log plus .1 to .9. The old .9 is dropped, and .9 now
    // holds what was in .8.
    EXPECT_FALSE(fs::exists(dir.path() / "velkd.log.10"));
}

TEST(RotatingLogWriter, GapsInTheNumberedFilesAreSkipped) {
    TempDir dir;
    auto path = dir.path() / "velkd.log";
    write_file(dir.path() / "velkd.log.3", "three");
    write_file(path, "0123456789");
    RotatingLogWriter w(path, 10, 10);
    std::error_code ec;
    // The file already holds 10 bytes, so even one more rotates it. The missing .1 and .2 must not
    // stop .3 from moving to .4.
    w.write("x", ec);
    EXPECT_EQ(read_file(dir.path() / "velkd.log.4"), "three");
    EXPECT_FALSE(fs::exists(dir.path() / "velkd.log.3"));
    EXPECT_EQ(read_file(dir.path() / "velkd.log.1"), "0123456789");
}

TEST(RotatingLogWriter, FailedRotationLosesLinesUntilARetrySucceeds) {
    TempDir dir;
    auto sub = dir.path() / "logs";
    fs::create_directories(sub);
    auto path = sub / "velkd.log";
    RotatingLogWriter w(path, 10, 10);
    std::error_code ec;
    w.write("12345", ec);
    // Without write permission on the directory, velkd.log cannot be renamed.
    fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
    // Root ignores directory permissions, so the rename succeeds there and the failure checks do
    // not apply.
    bool root = ::geteuid() == 0;
    // 5 bytes plus 6 make 11, which calls for a rotation that the read-only directory refuses.
    w.write("678901", ec);
    if (!root) {
        EXPECT_TRUE(ec);
        EXPECT_FALSE(w.is_open());
        w.write("x", ec);  // below the threshold with no file: lost
        EXPECT_TRUE(ec);
    }
    // Write permission comes back before the retry, and is also needed for the files in the
    // directory to be removed afterwards.
    fs::permissions(sub, fs::perms::owner_all);
    w.write("0123456789", ec);  // reaches the threshold: the rotation is retried
    EXPECT_FALSE(ec);
    EXPECT_TRUE(w.is_open());
}

// Lines reach the file in the order they were pushed, and a flush returns once all before it are
// there; the queue's end writes what still waits.
TEST(LogFileQueue, WritesTheLinesInOrderAndAFlushWaitsForThem) {
    TempDir dir;
    const auto path = dir.path() / "velkd.log";
    std::string expected;
    {
        // The room of 100000 far exceeds the 2000 lines pushed, so none can be dropped for lack of
        // it. The inner scope ends the queue's life before the last read of the file.
        LogFileQueue queue(std::make_unique<RotatingLogWriter>(path), 100000);
        for (int i = 0; i < 1000; ++i) {
            const std::string line = "line " + std::to_string(i) + "\n";
            expected += line;
            queue.push(line);
        }
        // The wait is bounded so that a stuck queue fails the test instead of hanging it.
        ASSERT_TRUE(queue.flush_and_wait(std::chrono::seconds(30)));
        EXPECT_EQ(read_file(path), expected);
        // This second batch is not flushed. Only the queue's destruction at the end of the scope
        // guarantees that it is in the file when it is read.
        for (int i = 0; i < 1000; ++i) {
            const std::string line = "later " + std::to_string(i) + "\n";
            expected += line;
            queue.push(line);
        }
    }
    EXPECT_EQ(read_file(path), expected);
}

// Past its room the oldest waiting lines go: what is written is in order and ends with the last.
TEST(LogFileQueue, PastItsRoomTheOldestWaitingLinesGo) {
    TempDir dir;
    const auto path = dir.path() / "velkd.log";
    LogFileQueue queue(std::make_unique<RotatingLogWriter>(path), 4);
    // How many lines are dropped depends on how the pushes and the writing interleave, so the
    // checks below hold for any split and expect no fixed count.
    for (int i = 0; i < 20000; ++i) queue.push(std::to_string(i) + "\n");
    ASSERT_TRUE(queue.flush_and_wait(std::chrono::seconds(30)));
    std::istringstream in(read_file(path));
    int previous = -1, lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        EXPECT_GT(std::stoi(line), previous);
        previous = std::stoi(line);
    }
    EXPECT_EQ(previous, 19999);
    // Every line is either in the file or counted as dropped, so the two add up to the 20000
    // pushed and no loss goes unreported.
    EXPECT_EQ(static_cast<std::uint64_t>(lines) + queue.dropped(), 20000u);
}

}  // namespace
}  // namespace velk::log
