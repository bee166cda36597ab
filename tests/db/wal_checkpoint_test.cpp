// Checkpoints of the write-ahead log: handed off by commits, bounded on the writer's path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "db_fixture.hpp"
#include "main_file_syncs.hpp"
#include "support/small_file_system.hpp"

namespace velk::db::test {
namespace {

// Hand-offs kept until the test runs them (or never does: checkpoints that fall behind).
struct HeldHandOffs {
    std::mutex mutex;
    std::vector<std::function<void()>> jobs;

    std::function<void(std::function<void()>)> taker() {
        return [this](std::function<void()> job) {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return jobs.size();
    }
    // Runs what is held on a thread of its own, as the blocking pool would.
    void run_elsewhere() {
        std::vector<std::function<void()>> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(jobs);
        }
        std::thread([&] {
            for (auto& job : taken) job();
        }).join();
    }
};

constexpr std::int64_t kPageBytes = 4096;
constexpr std::int64_t kFrameBytes = kPageBytes + 24;
constexpr std::int64_t kWalHeaderBytes = 32;
// Far more than one commit below writes (a row of 16 KB: a few overflow pages and their leaf).
constexpr std::int64_t kOneCommitPages = 16;

class WalCheckpointTest : public DbTest {
protected:
    Database& open_with(WalCheckpointPolicy policy) {
        db_ = Database::open(db_path(), std::move(policy));
        exec("CREATE TABLE IF NOT EXISTS filler (n INTEGER PRIMARY KEY, body BLOB NOT NULL)");
        return *db_;
    }
    void commit_row() {
        exec("INSERT INTO filler (body) VALUES (randomblob(16000))");
        ++rows_;
        peak_wal_bytes_ = std::max(peak_wal_bytes_, wal_bytes());
    }
    std::int64_t wal_pages() { return db().wal_checkpoints().wal_pages; }
    std::int64_t wal_bytes() {
        std::error_code ec;
        auto size = std::filesystem::file_size(db_path().string() + "-wal", ec);
        return ec ? 0 : static_cast<std::int64_t>(size);
    }
    // Every committed row is in the file another process would open.
    void expect_every_row_after_reopen() {
        reopen();
        EXPECT_EQ(count("filler"), rows_);
        EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
    }

    // A handed-off checkpoint failed with the log at `failed_at` pages. The commits neither hand it
    // off again at once nor lose it: one step of log later it goes to another thread, succeeds,
    // and the log starts again.
    void expect_handed_off_again_one_step_later(std::int64_t failed_at, std::int64_t step) {
        while (held_.size() == 0) {
            commit_row();
            ASSERT_LT(wal_pages(), failed_at + step + kOneCommitPages) << "the failed checkpoint was never retried";
        }
        EXPECT_GE(wal_pages(), failed_at + step - kOneCommitPages);
        held_.run_elsewhere();
        EXPECT_EQ(db().wal_checkpoints().handed_off, 1u);
        commit_row();
        EXPECT_LT(wal_pages(), kOneCommitPages);
    }

    HeldHandOffs held_;
    std::int64_t rows_ = 0;
    std::int64_t peak_wal_bytes_ = 0;
};

TEST_F(WalCheckpointTest, ACommitPastTheHandOffSizeLeavesTheCheckpointToAnotherThreadAndTheLogStartsAgain) {
    auto& database = open_with({.hand_off_pages = 64, .writer_pages = 1'000'000, .hand_off = held_.taker()});
    while (wal_pages() < 64) commit_row();
    for (int i = 0; i < 20; ++i) commit_row();
    // One checkpoint handed off, however many commits came while it waits.
    EXPECT_EQ(held_.size(), 1u);
    EXPECT_EQ(database.wal_checkpoints().handed_off, 0u);

    held_.run_elsewhere();
    EXPECT_EQ(database.wal_checkpoints().handed_off, 1u);
    const auto grown_to = wal_bytes();
    commit_row();
    // Wholly copied back: the next commit writes the log from its beginning, in the same file.
    EXPECT_LT(wal_pages(), kOneCommitPages);
    EXPECT_EQ(wal_bytes(), grown_to);
    EXPECT_EQ(database.wal_checkpoints().by_writer, 0u);
    expect_every_row_after_reopen();
}

TEST_F(WalCheckpointTest, AWriterThatOutrunsItsCheckpointsBoundsTheLogItself) {
    auto& database = open_with({.hand_off_pages = 16, .writer_pages = 128, .hand_off = held_.taker()});
    std::int64_t peak_pages = 0;
    for (int i = 0; i < 400; ++i) {
        commit_row();
        peak_pages = std::max(peak_pages, wal_pages());
    }
    EXPECT_LT(peak_pages, 128 + kOneCommitPages);
    EXPECT_LE(peak_wal_bytes_, kWalHeaderBytes + (128 + kOneCommitPages) * kFrameBytes);
    EXPECT_GE(database.wal_checkpoints().by_writer, 4u);
    // The handed-off checkpoint never ran meanwhile; running it late does no harm.
    EXPECT_EQ(held_.size(), 1u);
    held_.run_elsewhere();
    commit_row();
    expect_every_row_after_reopen();
}

TEST_F(WalCheckpointTest, AConnectionForCheckpointsThatCouldNotOpenAtStartIsOpenedByALaterHandOff) {
    std::atomic<bool> opening_fails = true;
    auto& database = open_with({.hand_off_pages = 64,
                                .writer_pages = 1'000'000,
                                .hand_off = held_.taker(),
                                .open = [&](const std::string& path) {
                                    // Fails as SQLite would on a file it cannot open for now.
                                    return Connection::open(
                                        opening_fails ? (dir_.path() / "absent" / "data.sqlite3").string() : path);
                                }});
    EXPECT_EQ(logs_.occurrences("WAL checkpoint failed"), 1u);
    while (held_.size() == 0) commit_row();
    // Still failing at the first hand-off: logged for this try, and the next waits a step of log.
    held_.run_elsewhere();
    EXPECT_EQ(logs_.occurrences("WAL checkpoint failed"), 2u);
    const auto failed_at = wal_pages();

    opening_fails = false;
    ASSERT_NO_FATAL_FAILURE(expect_handed_off_again_one_step_later(failed_at, 64));
    EXPECT_EQ(logs_.occurrences("WAL checkpoint failed"), 2u);
    EXPECT_EQ(database.wal_checkpoints().by_writer, 0u);

    // The connection opened late closes with the database: the daemon's own, closing last,
    // copies the rest back and removes the log.
    db_.reset();
    EXPECT_FALSE(std::filesystem::exists(db_path().string() + "-wal"));
    expect_every_row_after_reopen();
}

TEST_F(WalCheckpointTest, AReaderHoldingAnOldSnapshotLosesNothingAndTheLogIsBoundedAgainOnceItEnds) {
    // Real hand-offs, to the blocking pool.
    auto& database = open_with({.hand_off_pages = 16, .writer_pages = 128});
    commit_row();
    auto reader = Connection::open(db_path().string());
    reader.execute_batch("BEGIN; SELECT COUNT(*) FROM filler;");
    // No checkpoint can copy what the reader's snapshot still needs, nor start the log again: the
    // writer goes on and the log grows past the bound.
    for (int i = 0; i < 100; ++i) commit_row();
    EXPECT_GT(wal_pages(), 128);
    {
        auto stmt = reader.prepare("SELECT COUNT(*) FROM filler");
        ASSERT_TRUE(stmt.step());
        EXPECT_EQ(stmt.int64(0), 1);
    }
    reader.execute_batch("COMMIT;");

    EXPECT_TRUE(velk::test::wait_until([&] {
        commit_row();
        return wal_pages() < kOneCommitPages;
    }));
    // Started again from its beginning: the file grows no further.
    const auto restarted_in = wal_bytes();
    for (int i = 0; i < 10; ++i) commit_row();
    EXPECT_EQ(wal_bytes(), restarted_in);
    EXPECT_LT(wal_pages(), 128 + kOneCommitPages);
    database.checkpoint_wal();
    EXPECT_EQ(wal_bytes(), 0);
    expect_every_row_after_reopen();
}

// The database on a small file system that fills up while the log waits to be copied back.
class WalCheckpointOnAFullDisk : public WalCheckpointTest {
protected:
    void SetUp() override {
        if (auto why_not = small_fs_.mount(dir_.path(), "8m"); !why_not.empty()) GTEST_SKIP() << why_not;
    }
    void TearDown() override {
        db_.reset();
        small_fs_.unmount();
    }
    velk::test::SmallFileSystem small_fs_;
};

TEST_F(WalCheckpointOnAFullDisk, AFailedCheckpointLosesNoCommitAndIsRetriedOneStepOfLogLaterOnceThereIsRoom) {
    auto& database = open_with({.hand_off_pages = 64, .writer_pages = 1'000'000, .hand_off = held_.taker()});
    // New rows only: the pages copied back lie past the main file's end, which must grow.
    while (held_.size() == 0) commit_row();
    const auto failures_before = logs_.occurrences("WAL checkpoint failed");
    small_fs_.fill();
    held_.run_elsewhere();
    EXPECT_EQ(logs_.occurrences("WAL checkpoint failed"), failures_before + 1);
    EXPECT_EQ(database.wal_checkpoints().handed_off, 0u);

    // A commit while the disk is full either stands or is reported failed, never both.
    bool stood = false;
    try {
        exec("INSERT INTO filler (body) VALUES (randomblob(16000))");
        stood = true;
    } catch (const std::exception&) {
    }
    if (stood) ++rows_;

    small_fs_.free_space();
    EXPECT_EQ(count("filler"), rows_);
    ASSERT_NO_FATAL_FAILURE(expect_handed_off_again_one_step_later(wal_pages(), 64));
    EXPECT_EQ(count("filler"), rows_);
    EXPECT_EQ(logs_.occurrences("WAL checkpoint failed"), failures_before + 1);
    expect_every_row_after_reopen();
}

// The main file's syncs seen (and held at will) while the test's connections are open.
class WalCheckpointSyncs : public WalCheckpointTest {
protected:
    void TearDown() override { db_.reset(); }
    MainFileSyncs syncs_;
};

TEST_F(WalCheckpointSyncs, ARoundThatCannotCopyTheWholeLogSyncsTheMainFileItself) {
    auto& database = open_with({.hand_off_pages = 16, .writer_pages = 1'000'000, .hand_off = held_.taker()});
    commit_row();
    // A snapshot the round must leave in the log: SQLite then syncs nothing of what it copied.
    auto reader = Connection::open(db_path().string());
    reader.execute_batch("BEGIN; SELECT COUNT(*) FROM filler;");
    for (int i = 0; i < 5; ++i) commit_row();
    ASSERT_EQ(held_.size(), 1u);
    const auto here = std::this_thread::get_id();
    ASSERT_EQ(syncs_.by_others_than(here), 0);

    held_.run_elsewhere();
    EXPECT_EQ(database.wal_checkpoints().handed_off, 1u);
    EXPECT_EQ(syncs_.by_others_than(here), 1);
    EXPECT_EQ(logs_.occurrences("WAL checkpoint failed"), 0u);
    reader.execute_batch("COMMIT;");
    expect_every_row_after_reopen();
}

TEST_F(WalCheckpointSyncs, AWriterAtTheBoundLetsARunningRoundFinishForOneMoreStepOfLog) {
    constexpr std::int64_t kStep = 16, kBound = 128;
    auto& database = open_with({.hand_off_pages = kStep, .writer_pages = kBound, .hand_off = held_.taker()});
    while (held_.size() == 0) commit_row();
    // The round copies the whole log, so SQLite syncs the main file, and waits there.
    syncs_.shut();
    std::thread round([&] { held_.run_elsewhere(); });
    ASSERT_TRUE(syncs_.wait_for_a_held_sync());

    std::atomic<bool> written{false};
    std::thread writer([&] {
        while (wal_pages() + kOneCommitPages < kBound + kStep) commit_row();
        written = true;
    });
    // At and past the bound, but short of one more step: the commits go on.
    const bool went_on = velk::test::wait_until([&] { return written.load(); });
    syncs_.open();
    writer.join();
    round.join();
    ASSERT_TRUE(went_on) << "a commit at the bound waited for the running round";
    EXPECT_GE(wal_pages(), kBound);
    EXPECT_EQ(database.wal_checkpoints().by_writer, 0u);
    EXPECT_EQ(database.wal_checkpoints().handed_off, 1u);

    // Once the round is done, the next commit bounds the log itself and the log starts again.
    commit_row();
    EXPECT_EQ(database.wal_checkpoints().by_writer, 1u);
    commit_row();
    EXPECT_LT(wal_pages(), kOneCommitPages);
    EXPECT_LE(peak_wal_bytes_, kWalHeaderBytes + (kBound + kStep) * kFrameBytes);
    expect_every_row_after_reopen();
}

TEST_F(WalCheckpointTest, MemoryDatabasesHaveNoLogToCheckpoint) {
    for (const char* name : {":memory:", "file:walmem?mode=memory&cache=shared"}) {
        SCOPED_TRACE(name);
        auto database = Database::open(name, {.hand_off_pages = 1, .writer_pages = 2, .hand_off = held_.taker()});
        database->with([](Connection& c) {
            c.execute_batch("CREATE TABLE filler (body BLOB); INSERT INTO filler VALUES (randomblob(100000));");
        });
        EXPECT_EQ(database->with([](Connection& c) {
            auto stmt = c.prepare("SELECT COUNT(*) FROM filler");
            stmt.step();
            return stmt.int64(0);
        }),
                  1);
        EXPECT_EQ(held_.size(), 0u);
        EXPECT_EQ(database->wal_checkpoints().by_writer, 0u);
    }
}

}  // namespace
}  // namespace velk::db::test
