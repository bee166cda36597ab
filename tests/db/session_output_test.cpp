// Session output store: batch append, tail reads, pruning that keeps resize markers.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "daemon/db/session_output.hpp"
#include "daemon/db/sessions.hpp"
#include "daemon/db/sqlite_memory.hpp"
#include "db_fixture.hpp"

extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace velk::db::test {
namespace {

const Uuid kA = Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kB = Uuid::parse("22222222-2222-4222-8222-222222222222");

// A resize-marker line with `size` after the marker, or `prefix` before it.
std::string marked(std::string_view size, std::string_view prefix = "") {
    std::string line(prefix);
    line.append(kResizeMarker);
    line.append(size);
    return line;
}

class SessionOutputTest : public DbTest {
protected:
    void SetUp() override {
        for (const auto& id : {kA, kB}) save_session(id);
    }
    void save_session(const Uuid& id) {
        SessionRow s;
        s.id = id;
        s.working_dir = "/";
        s.created_at = s.last_active = now_utc();
        db_save_session(db(), s, "[]");
    }
    void append(const Uuid& id, std::vector<std::string> lines) { db_append_session_output(db(), id, lines); }
    std::vector<std::string> lines_of(const Uuid& id) { return db_load_session_output_tail(db(), id, -1); }
    void age_all(const char* when) { exec(std::string("UPDATE session_output SET recorded_at = '") + when + "'"); }
};

TEST_F(SessionOutputTest, OnlyLinesOfOneTo8192BytesAreStored) {
    append(kA, {"", std::string(8192, 'x'), std::string(8193, 'y'), "z"});
    auto got = lines_of(kA);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 8192u);
    EXPECT_EQ(got[1], "z");
}

TEST_F(SessionOutputTest, OutputForAnUnknownSessionIsDroppedQuietly) {
    auto unknown = Uuid::parse("33333333-3333-4333-8333-333333333333");
    EXPECT_NO_THROW(append(unknown, {"a"}));
    EXPECT_EQ(count("session_output"), 0);
}

TEST_F(SessionOutputTest, AFailingInsertLeavesNothingOfTheBatch) {
    exec(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON session_output WHEN NEW.line = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    try {
        append(kA, {"one", "two", "boom", "four"});
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "failed to append output: refused");
    }
    EXPECT_EQ(count("session_output"), 0);
    append(kA, {"after"});  // the connection is usable and not left in a transaction
    EXPECT_EQ(lines_of(kA), std::vector<std::string>{"after"});
}

TEST_F(SessionOutputTest, TailReturnsTheNewestLinesOldestFirst) {
    append(kA, {"L1", "L2"});
    append(kB, {"other"});
    append(kA, {"L3", "L4", "L5"});
    EXPECT_EQ(db_load_session_output_tail(db(), kA, 3), (std::vector<std::string>{"L3", "L4", "L5"}));
    EXPECT_EQ(db_load_session_output_tail(db(), kA, -1), (std::vector<std::string>{"L1", "L2", "L3", "L4", "L5"}));
    EXPECT_EQ(db_load_session_output_tail(db(), kA, 0), std::vector<std::string>{});
    EXPECT_TRUE(db_load_session_output_tail(db(), Uuid::parse("33333333-3333-4333-8333-333333333333"), 10).empty());
}

TEST_F(SessionOutputTest, EachLineGetsItsOwnInsertionTime) {
    append(kA, {"a"});
    auto recorded = scalar("SELECT recorded_at FROM session_output");
    auto t = parse_rfc3339(recorded);
    EXPECT_LE(t, now_utc());
    EXPECT_NE(recorded.find("+00:00"), std::string::npos);
}

TEST_F(SessionOutputTest, CountPruneKeepsTheNewestAndEveryResizeMarker) {
    const std::string marker = marked("80x24");
    append(kA, {"L1", marker, "L3", "L4"});
    append(kB, {"B1", "B2"});
    EXPECT_EQ(db_prune_session_output(db(), 2, 30), 1);
    EXPECT_EQ(lines_of(kA), (std::vector<std::string>{marker, "L3", "L4"}));
    EXPECT_EQ(lines_of(kB), (std::vector<std::string>{"B1", "B2"}));

    EXPECT_EQ(db_prune_session_output(db(), 0, 30), 4);
    EXPECT_EQ(lines_of(kA), std::vector<std::string>{marker});
    EXPECT_TRUE(lines_of(kB).empty());
}

TEST_F(SessionOutputTest, AgePruneKeepsMarkersOnlyWhenTheLineStartsWithOne) {
    const std::string marker = marked("120x40");
    const std::string inner = marked("1x1", "x");
    append(kA, {marker, inner, "plain"});
    age_all("2020-01-01T00:00:00+00:00");
    append(kA, {"fresh"});
    EXPECT_EQ(db_prune_session_output(db(), 1000, 30), 2);
    EXPECT_EQ(lines_of(kA), (std::vector<std::string>{marker, "fresh"}));
}

TEST_F(SessionOutputTest, ZeroDaysDeletesEverythingRecordedBeforeThePrune) {
    append(kA, {"a", marked("1x1")});
    append(kB, {"b"});
    age_all("2026-01-01T00:00:00+00:00");  // any time before now
    EXPECT_EQ(db_prune_session_output(db(), 1000, 0), 2);
    EXPECT_EQ(count("session_output"), 1);
}

TEST_F(SessionOutputTest, AnAgeBeyondAnyStoredTimeDeletesNothingByAge) {
    append(kA, {"a"});
    age_all("1900-01-01T00:00:00+00:00");
    EXPECT_EQ(db_prune_session_output(db(), 1000, 4294967295u), 0);
    EXPECT_EQ(db_prune_session_output(db(), 1000, 100000), 0);
    EXPECT_EQ(count("session_output"), 1);
}

TEST_F(SessionOutputTest, DeletingTheSessionDeletesItsLinesMarkersIncluded) {
    append(kA, {"a", marked("1x1")});
    db_delete_session(db(), kA);
    EXPECT_EQ(count("session_output"), 0);
}

}  // namespace
}  // namespace velk::db::test

namespace velk::db::test {
namespace {

// Writers and readers on several threads share the one connection through its mutex; every batch
// lands whole and in order, and no reader sees half of one.
TEST_F(SessionOutputTest, ConcurrentAppendsAndTailsStayConsistent) {
    constexpr int kBatches = 100;
    constexpr int kBatchSize = 10;
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (const auto& id : {kA, kB}) {
        threads.emplace_back([this, id] {
            for (int b = 0; b < kBatches; ++b) {
                std::vector<std::string> lines;
                for (int i = 0; i < kBatchSize; ++i) lines.push_back(std::to_string(b * kBatchSize + i));
                db_append_session_output(db(), id, lines);
            }
        });
    }
    threads.emplace_back([this, &torn] {
        for (int r = 0; r < 200; ++r) {
            if (db_load_session_output_tail(db(), kA, -1).size() % kBatchSize != 0) torn = true;
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(torn);
    for (const auto& id : {kA, kB}) {
        auto lines = lines_of(id);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kBatches * kBatchSize));
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], std::to_string(i));
    }
}

}  // namespace
}  // namespace velk::db::test

namespace velk::db::test {
namespace {

std::size_t prepared_statements(Database& db) {
    return db.with([](Connection& c) {
        std::size_t n = 0;
        for (auto* s = sqlite3_next_stmt(c.handle(), nullptr); s; s = sqlite3_next_stmt(c.handle(), s)) ++n;
        return n;
    });
}

// After a flood, deleting a session or pruning the store reads its stored lines: that holds, and
// leaves, the page cache as small as storing them did, instead of full until the next release.
TEST_F(SessionOutputTest, DeletingOrPruningAFloodedSessionLeavesThePageCacheSmall) {
    const std::vector<std::string> batch(64, std::string(8000, 'y'));
    auto cache_used = [&] {
        return db().with([](Connection& c) {
            int used = 0, highwater = 0;
            sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0);
            return used;
        });
    };
    auto held_while = [](auto&& step) {
        sqlite3_int64 before = 0, peak = 0, now = 0;
        sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &before, &peak, 1);
        step();
        sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &peak, 0);
        return peak - before;
    };
    for (int i = 0; i < 100; ++i) append(kB, batch);  // about 50 MB
    EXPECT_LT(held_while([&] { EXPECT_GT(db_prune_session_output(db(), 10, 30), 0); }), 8 << 20)
        << "held while pruning";
    EXPECT_LT(cache_used(), 4 << 20) << "after pruning";
    EXPECT_EQ(lines_of(kB).size(), 10u);

    for (int i = 0; i < 100; ++i) append(kA, batch);
    append(kB, {"kept"});
    EXPECT_LT(held_while([&] { db_delete_session(db(), kA); }), 8 << 20) << "held while deleting";
    EXPECT_LT(cache_used(), 4 << 20);
    EXPECT_EQ(lines_of(kA).size(), 0u);
    EXPECT_EQ(lines_of(kB).back(), "kept");
}

// A flood of lines of a few KB stores batches under the size that gives the page cache back on
// its own: what they add up to is given back as one large batch is, not kept as the cache's 32 MiB.
TEST_F(SessionOutputTest, AFloodInSmallBatchesLeavesThePageCacheSmall) {
    const std::vector<std::string> batch(50, std::string(4000, 'q'));  // 200 KB
    for (int i = 0; i < 60; ++i) append(kA, batch);                    // 12 MB
    const int used = db().with([](Connection& c) {
        int now = 0, highwater = 0;
        sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_USED, &now, &highwater, 0);
        return now;
    });
    EXPECT_LT(used, 2 << 20) << "bytes of page cache held after the flood";
    EXPECT_EQ(lines_of(kA).size(), 60 * batch.size());
}

// Pages this thread touched for the first time while `step` ran.
template <typename Step>
long fresh_pages_while(Step&& step) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_THREAD, &before);
    step();
    ::getrusage(RUSAGE_THREAD, &after);
    return after.ru_minflt - before.ru_minflt;
}

// The page cache given back after every step of a delete is allocated again for the next. The
// allocator split no freed run over 64 times a request's size, so the steps' pages, freed
// together, often came back as fresh ones: RSS rose by 20-40 MB for a second after a flooded
// session was killed. Run on the programs' allocator settings.
TEST_F(SessionOutputTest, DeletingOrPruningAFloodedSessionTouchesFewFreshPages) {
    if (!mallctl) GTEST_SKIP() << "not running on jemalloc";
    const std::vector<std::string> batch(64, std::string(8000, 'y'));
    long deleting = 0, pruning = 0;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 60; ++i) append(kA, batch);  // about 30 MB
        deleting = std::max(deleting, fresh_pages_while([&] { db_delete_session(db(), kA); }));
        EXPECT_EQ(lines_of(kA).size(), 0u);
        save_session(kA);
        for (int i = 0; i < 60; ++i) append(kB, batch);
        pruning = std::max(pruning, fresh_pages_while([&] { EXPECT_GT(db_prune_session_output(db(), 10, 30), 0); }));
        EXPECT_EQ(lines_of(kB).size(), 10u);
    }
    EXPECT_LT(deleting, 2560) << "pages of 4 KiB first touched while deleting";
    EXPECT_LT(pruning, 2560) << "pages of 4 KiB first touched while pruning";
}

// Bytes this thread handed to files (written) while `step` ran.
template <typename Step>
long long written_while(Step&& step) {
    auto wchar = [] {
        std::ifstream io("/proc/thread-self/io");
        std::string key;
        long long value = 0;
        while (io >> key >> value)
            if (key == "wchar:") return value;
        return -1LL;
    };
    const long long before = wchar();
    step();
    return wchar() - before;
}

// A flood's lines are stored whole and in order, each as it was handed over; and the pages they
// leave free at the session's end are not written again as zeros: with SQLite's secure delete, a
// flooded session's end wrote its whole stored output once more into the log (and the checkpoint
// again into the main file), most of the CPU the end cost. Other deletes keep the connection's
// setting.
TEST_F(SessionOutputTest, AFloodedSessionIsStoredWholeAndItsEndDoesNotWriteItsLinesAgain) {
    const std::string setting = scalar("PRAGMA secure_delete");
    std::vector<std::string> flood;
    for (int i = 0; i < 60 * 64; ++i) {  // about 30 MB
        flood.push_back(std::to_string(i) + ":" + std::string(7990, static_cast<char>('a' + i % 26)));
    }
    for (std::size_t at = 0; at < flood.size(); at += 64) {
        append(kA, std::vector<std::string>(flood.begin() + static_cast<std::ptrdiff_t>(at),
                                            flood.begin() + static_cast<std::ptrdiff_t>(at + 64)));
    }
    append(kB, {"kept"});
    EXPECT_TRUE(lines_of(kA) == flood) << "the flood read back differs from what was stored";
    const long long written = written_while([&] { db_delete_session(db(), kA); });
    ASSERT_GE(written, 0) << "no write count for this thread";
    EXPECT_LT(written, 3 << 20) << "bytes written while deleting";
    EXPECT_EQ(lines_of(kA).size(), 0u);
    EXPECT_EQ(lines_of(kB), std::vector<std::string>{"kept"});
    EXPECT_EQ(scalar("PRAGMA secure_delete"), setting);
}

// An arena that keeps every page it is given back (no decay), so what it holds is counted exactly.
void keep_freed_pages(unsigned arena) {
    ssize_t never = -1;
    const std::string name = "arena." + std::to_string(arena) + ".dirty_decay_ms";
    mallctl(name.c_str(), nullptr, nullptr, &never, sizeof never);
}

// Pages the arenas hold: in use, and given back but not yet returned to the system.
std::size_t held_pages(const std::vector<unsigned>& arenas) {
    std::uint64_t epoch = 1;
    std::size_t len = sizeof epoch;
    mallctl("epoch", &epoch, &len, &epoch, len);
    std::size_t pages = 0;
    for (unsigned a : arenas) {
        for (const char* field : {"pactive", "pdirty"}) {
            std::size_t n = 0;
            len = sizeof n;
            const std::string name = "stats.arenas." + std::to_string(a) + "." + field;
            if (mallctl(name.c_str(), &n, &len, nullptr, 0) == 0) pages += n;
        }
    }
    return pages;
}

// The store's batches run on whichever pool thread has the job, and each thread allocates from an
// arena of its own. The page cache a flood's batch fills and gives back must serve the next batch
// wherever it runs: left in the threads' arenas, a flood held a batch of freed pages per thread
// until their decay, 4-7 MB more at its peak.
TEST_F(SessionOutputTest, ABatchStoredOnAnotherThreadReusesThePagesTheLastOneGaveBack) {
    if (!mallctl) GTEST_SKIP() << "not running on jemalloc";
    // Large enough to give its cache back (about 190 pages of 4 KiB).
    const std::vector<std::string> batch(96, std::string(8000, 'y'));
    std::vector<unsigned> arenas;
    if (sqlite_arena() >= 0) {
        arenas.push_back(static_cast<unsigned>(sqlite_arena()));
        keep_freed_pages(arenas.back());
    }
    append(kA, batch);
    std::vector<std::size_t> taken;
    for (int thread = 0; thread < 3; ++thread) {
        std::thread([&] {
            unsigned own = 0;
            std::size_t len = sizeof own;
            mallctl("arenas.create", &own, &len, nullptr, 0);
            keep_freed_pages(own);
            mallctl("thread.arena", nullptr, nullptr, &own, sizeof own);
            arenas.push_back(own);
            const auto before = held_pages(arenas);
            db_append_session_output(db(), kA, batch);
            taken.push_back(held_pages(arenas) - before);
        }).join();
    }
    for (std::size_t pages : taken) EXPECT_LT(pages, 40u) << "pages newly held for a batch";
    EXPECT_EQ(lines_of(kA).size(), 4 * batch.size());
}

TEST_F(SessionOutputTest, BatchesReuseTheCachedStatements) {
    append(kA, {"warm"});
    const auto after_first = prepared_statements(db());
    for (int i = 0; i < 20; ++i) append(kA, {"a", "b"});
    EXPECT_EQ(prepared_statements(db()), after_first);
}

}  // namespace
}  // namespace velk::db::test
