/*
 * Checks which events a file watcher reports for real changes in temporary directories. The
 * watcher hands its events to a Recorder, which stores them under a mutex while the test polls it
 * through wait_until, since events arrive some time after the change. To show that something was
 * not reported, a test makes a later change that must be reported, waits for that, and only then
 * looks for the unwanted event. Order and number of events are not checked, only that a matching
 * one was recorded.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "platform/file_watcher.hpp"
#include "support/test_support.hpp"
#include "util/error.hpp"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::wait_until;
using test::write_file;

class Recorder {
public:
    // The handler keeps a pointer to this recorder, so the recorder must outlive the watcher. The
    // tests declare it first, and locals are destroyed in reverse order.
    FileWatcher::EventHandler handler() {
        return [this](const FileEvent& e) {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
        };
    }
    bool saw(FileEventKind kind, const fs::path& path) {
        std::lock_guard lock(mutex_);
        for (const auto& e : events_) {
            // Only the first path of an event is compared; events without paths are skipped, since
            // front() on an empty list is undefined.
            if (e.kind == kind && !e.paths.empty() && e.paths.front() == path) return true;
        }
        return false;
    }
    // Ignores the kind. It serves checks that a path never turned up, and cases where create and
    // modify are equally good.
    bool saw_any(const fs::path& path) {
        std::lock_guard lock(mutex_);
        for (const auto& e : events_) {
            if (!e.paths.empty() && e.paths.front() == path) return true;
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<FileEvent> events_;
};

TEST(FileWatcher, ReportsCreateModifyRenameAndRemoveInTheWatchedDirectory) {
    TempDir dir;
    Recorder rec;
    auto watcher = make_file_watcher(rec.handler(), nullptr);
    watcher->watch(dir.path());

    // A single write of a new file must give both a create and a modify event.
    write_file(dir.path() / "a.txt", "1");
    EXPECT_TRUE(wait_until([&] { return rec.saw(FileEventKind::create, dir.path() / "a.txt"); }));
    EXPECT_TRUE(wait_until([&] { return rec.saw(FileEventKind::modify, dir.path() / "a.txt"); }));

    // A rename inside one watched directory is expected as two events, one under each name.
    fs::rename(dir.path() / "a.txt", dir.path() / "b.txt");
    EXPECT_TRUE(wait_until([&] { return rec.saw(FileEventKind::rename_from, dir.path() / "a.txt"); }));
    EXPECT_TRUE(wait_until([&] { return rec.saw(FileEventKind::rename_to, dir.path() / "b.txt"); }));

    fs::remove(dir.path() / "b.txt");
    EXPECT_TRUE(wait_until([&] { return rec.saw(FileEventKind::remove, dir.path() / "b.txt"); }));
}

TEST(FileWatcher, NonRecursiveWatchIgnoresSubdirectoriesRecursiveFollowsNewOnes) {
    TempDir dir;
    fs::create_directories(dir.path() / "sub");
    Recorder flat;
    auto flat_watcher = make_file_watcher(flat.handler(), nullptr);
    flat_watcher->watch(dir.path());
    Recorder deep;
    auto deep_watcher = make_file_watcher(deep.handler(), nullptr);
    // `true` asks for subdirectories as well; the flat watcher looks at the same directory without
    // it, so both get the same changes.
    deep_watcher->watch(dir.path(), true);

    write_file(dir.path() / "sub" / "x", "1");
    EXPECT_TRUE(wait_until([&] { return deep.saw(FileEventKind::create, dir.path() / "sub" / "x"); }));

    fs::create_directories(dir.path() / "new" / "deeper");
    EXPECT_TRUE(wait_until([&] { return deep.saw(FileEventKind::create, dir.path() / "new"); }));
    // Files written after the directory appeared are seen once its watch is in place.
    EXPECT_TRUE(wait_until([&] {
        // Written again on every poll, because a write made before the new directory is watched
        // would go unseen. Any kind will do, as the write that is noticed may only modify the
        // file.
        write_file(dir.path() / "new" / "f", "1");
        return deep.saw_any(dir.path() / "new" / "f");
    }));

    // A marker in the top directory: once the flat watcher has seen it, it has seen all
    // earlier events, and none of them came from below.
    write_file(dir.path() / "marker", "1");
    EXPECT_TRUE(wait_until([&] { return flat.saw(FileEventKind::create, dir.path() / "marker"); }));
    EXPECT_FALSE(flat.saw_any(dir.path() / "sub" / "x"));
}

TEST(FileWatcher, UnwatchStopsEventsAndMissingDirectoriesFail) {
    TempDir dir;
    Recorder rec;
    auto watcher = make_file_watcher(rec.handler(), nullptr);
    // The same watcher is used again below, so a failed watch must leave it usable.
    EXPECT_THROW(watcher->watch(dir.path() / "missing"), Error);
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / "b");
    watcher->watch(dir.path() / "a");
    watcher->watch(dir.path() / "b");
    watcher->unwatch(dir.path() / "a");
    // Written before the marker in `b`, so once the marker has arrived an event for this file
    // would be expected to have arrived too.
    write_file(dir.path() / "a" / "x", "1");
    write_file(dir.path() / "b" / "marker", "1");
    EXPECT_TRUE(wait_until([&] { return rec.saw(FileEventKind::create, dir.path() / "b" / "marker"); }));
    EXPECT_FALSE(rec.saw_any(dir.path() / "a" / "x"));
}

}  // namespace
}  // namespace velk::platform
