// Which file events count as a change of a watched tree, and the debounced directory watch on a
// real inotify watcher.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "daemon/projects/project_watch.hpp"
#include "platform/file_watcher.hpp"
#include "support/test_support.hpp"

namespace velk::projects {
namespace {

namespace fs = std::filesystem;
using platform::FileEvent;
using platform::FileEventKind;

// An event counts as soon as one of its paths does, as the pair of .git/index and README shows.
// Names are matched below the root, as whole components and by case: "build.txt" and "Target"
// count, while "dist" is ignored even as the last component. Only a final ".tmp" extension is
// ignored, so "notes.tmp.md" and a file named just ".tmp" count.
TEST(WatchFilter, CountsOnlyRealChangesOutsideIgnoredDirectories) {
    const fs::path root = "/w/build/proj";  // a root under an ignored name still counts
    struct Case {
        FileEventKind kind;
        std::vector<fs::path> paths;
        bool counts;
    } cases[] = {
        {FileEventKind::modify, {root / "src/main.c"}, true},
        {FileEventKind::access, {root / "src/main.c"}, false},
        {FileEventKind::create, {root / "node_modules/x.js"}, false},
        {FileEventKind::modify, {root / "a/b/.git/index"}, false},
        {FileEventKind::modify, {root / ".git/index", root / "README"}, true},
        {FileEventKind::modify, {root / "notes.md.tmp"}, false},
        {FileEventKind::modify, {root / "notes.tmp.md"}, true},
        {FileEventKind::modify, {root / "NOTES.TMP"}, true},
        {FileEventKind::modify, {root / "Target/x"}, true},
        {FileEventKind::modify, {root / ".Git/x"}, true},
        {FileEventKind::modify, {root / "build.txt"}, true},
        {FileEventKind::remove, {root / "dist"}, false},
        {FileEventKind::rename_to, {root / ".tmp"}, true},
    };
    for (const auto& c : cases) {
        FileEvent e{c.kind, c.paths};
        EXPECT_EQ(event_counts(e, root), c.counts) << c.paths.front();
    }
    EXPECT_TRUE(is_ignored_dir_name("__pycache__"));
    EXPECT_FALSE(is_ignored_dir_name("Build"));
}

TEST(DirectoryWatchTest, OneSignalPerBurstAndNewSubdirectoriesAreWatched) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "src");
    fs::create_directories(dir.path() / "node_modules");
    boost::asio::io_context io;
    // Keeps io.run() from returning while no handler is pending, as before the watch exists.
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    // Raised on the runner thread and read on this one.
    std::atomic<int> signals{0};
    {
        // The inner scope ends the watch while the loop still runs, so that the last part can show
        // its silence.
        DirectoryWatch watch(
            io.get_executor(), dir.path(), [&] { ++signals; }, std::chrono::milliseconds(300));
        // Twenty files written well inside the 300 ms window make one signal.
        for (int i = 0; i < 20; ++i) test::write_file(dir.path() / "src" / ("f" + std::to_string(i)), "x");
        ASSERT_TRUE(test::wait_until([&] { return signals.load() == 1; }));
        // Twice the debounce window, long enough for a second signal to show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));  // no second signal for the same burst
        EXPECT_EQ(signals.load(), 1);

        // Neither an ignored directory nor a .tmp file may start the window, so the count stays at
        // 1.
        test::write_file(dir.path() / "node_modules" / "dep.js", "x");
        test::write_file(dir.path() / "scratch.tmp", "x");
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_EQ(signals.load(), 1);

        // Making the two directories is itself the second signal. The third can only come from a
        // watch added on "inner" after the start, since the file is written there.
        fs::create_directories(dir.path() / "later" / "inner");
        ASSERT_TRUE(test::wait_until([&] { return signals.load() == 2; }));
        test::write_file(dir.path() / "later" / "inner" / "x", "x");
        ASSERT_TRUE(test::wait_until([&] { return signals.load() == 3; }));
    }
    // The same directory gave a signal before; 500 ms is more than the window, so a watch still
    // alive would have raised the count to 4.
    test::write_file(dir.path() / "src" / "after", "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(signals.load(), 3);
    guard.reset();
    // Makes run() return even if handlers are left, without which the join could wait for good.
    // The thread uses io by reference and so must end before it.
    io.stop();
    runner.join();
}

}  // namespace
}  // namespace velk::projects
