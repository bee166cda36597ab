// Opening data.sqlite3: file modes, connection settings, and the fresh / upgrade / up-to-date paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "daemon/db/row_helpers.hpp"
#include "db_fixture.hpp"
#include "support/database_damage.hpp"

namespace velk::db::test {
namespace {

class OpenTest : public DbTest {
protected:
    // A database at `version` whose stored version text is then replaced by `stored`.
    void fixture_with_stored_version(std::uint32_t version, const std::string& stored) {
        // The stored text is changed over a plain connection, so no upgrade runs and the next open
        // is the first to read it.
        make_fixture(db_path(), version);
        raw_exec("UPDATE metadata SET value = '" + stored + "' WHERE key = 'schema_version'");
    }
    // The full error text, context and cause joined by ": ", or a fixed marker when the open
    // succeeds. reopen() drops the old handle first, so after a failure db_ is empty and the next
    // use of db() tries to open again.
    std::string open_error() {
        try {
            reopen();
        } catch (const Error& e) {
            return e.what();
        }
        return "<no error>";
    }
};

mode_t file_mode(const std::filesystem::path& p) {
    // Only the permission bits are returned. A file that cannot be examined gives 0, which fails a
    // comparison with 0600.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

TEST_F(OpenTest, FreshFileIsCreatedPrivateInWalModeAtVersion45) {
    // With this mask a plainly created file would be readable by others (0644), so 0600 can only
    // come from the code that opens the database. The mask belongs to the whole process and is put
    // back below.
    auto old_mask = ::umask(022);
    db();
    exec("INSERT INTO notifications (id, created_at_ms, kind, title, body) VALUES ('n', 1, 'k', 't', 'b')");
    ::umask(old_mask);
    EXPECT_EQ(file_mode(db_path()), 0600);
    EXPECT_EQ(file_mode(db_path().string() + "-wal"), 0600);
    EXPECT_EQ(file_mode(db_path().string() + "-shm"), 0600);
    EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar("PRAGMA foreign_keys"), "1");
    EXPECT_EQ(scalar("PRAGMA synchronous"), "1");  // NORMAL
    // A negative cache size counts KiB rather than pages: 32768 KiB is 32 MiB.
    EXPECT_EQ(scalar("PRAGMA cache_size"), "-32768");
    EXPECT_EQ(column("SELECT key || '=' || value FROM metadata"), std::vector<std::string>{"schema_version=45"});
    EXPECT_EQ(logs_.occurrences("fresh database, running initial migration (v45)"), 1u);
    EXPECT_EQ(logs_.occurrences("migration v45 completed"), 1u);
}

// A first start killed part-way leaves its side file, and maybe the side file's log: the next
// open builds the database again and takes none of it.
TEST_F(OpenTest, ASideFileLeftByAnInterruptedBuildNeverBecomesTheDatabase) {
    const std::string side = db_path().string() + ".building";
    // A database of the current schema with a row still in its log, copied while open: whole,
    // cut short, or only its log.
    velk::test::TempDir other;
    const auto built = other.path() / "built.sqlite3";
    // This handle has to stay open until both files are read. Closing the last connection would
    // make SQLite move the log into the main file and delete it, and the copies would no longer
    // show a row that is only in the log.
    auto open_one = Database::open(built);
    open_one->with([](Connection& c) {
        c.execute_batch(
            "INSERT INTO notifications (id, created_at_ms, kind, title, body) VALUES ('n', 1, 'k', 't', 'b')");
    });
    const std::string whole = velk::test::read_file(built), log = velk::test::read_file(built.string() + "-wal");
    struct Case {
        const char* what;
        std::string file, wal;
    };
    const Case cases[] = {
        {"bytes that are no database", std::string(4096, 'x'), ""},
        {"the first half of a database", whole.substr(0, whole.size() / 2), ""},
        {"a whole database with its log", whole, log},
        {"an empty file with a log", "", log},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        velk::test::write_file(side, c.file);
        if (!c.wal.empty()) velk::test::write_file(side + "-wal", c.wal);
        // Cleared for each case, so that the count of one below means this build and not an
        // earlier one.
        logs_.clear();
        // This is the call that opens the database. The row 'n' would be counted here if the side
        // file or its log had been taken over.
        EXPECT_EQ(count("notifications"), 0);
        EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
        EXPECT_EQ(column("SELECT key || '=' || value FROM metadata"), std::vector<std::string>{"schema_version=45"});
        EXPECT_EQ(logs_.occurrences("fresh database, running initial migration (v45)"), 1u);
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            EXPECT_FALSE(std::filesystem::exists(side + suffix)) << suffix;
        close();
        // The finished database is removed with its log files; otherwise the next case would find
        // it and never build.
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_path().string() + suffix);
    }
}

// A build that fails leaves no file under the database's name, so the next start builds again.
TEST_F(OpenTest, AFailedBuildLeavesNothingUnderTheDatabasesName) {
    const std::string side = db_path().string() + ".building";
    // A directory with something in it can neither be deleted like a file nor opened as a
    // database, so the build fails before it has a result.
    std::filesystem::create_directories(side + "/in-the-way");
    // rfind(text, 0) == 0 is a starts-with test: the cause after the colon comes from SQLite and
    // is left open.
    EXPECT_EQ(open_error().rfind("failed to open SQLite database: ", 0), 0u) << open_error();
    EXPECT_FALSE(std::filesystem::exists(db_path()));
    std::filesystem::remove_all(side);
    EXPECT_EQ(open_error(), "<no error>");
    EXPECT_EQ(column("SELECT key || '=' || value FROM metadata"), std::vector<std::string>{"schema_version=45"});
}

TEST_F(OpenTest, ExistingLooseFileIsTightened) {
    // An empty file counts as no database yet, so the open that follows has to tighten the mode
    // and also build the schema. chmod sets 0644 whatever the process mask is.
    velk::test::write_file(db_path(), "");
    ::chmod(db_path().c_str(), 0644);
    db();
    EXPECT_EQ(file_mode(db_path()), 0600);
}

TEST_F(OpenTest, UpToDateAndNewerVersionsRunNothingAndWriteNothing) {
    // "46" is newer than the newest step and is left alone. "045" reads as 45 and keeps its
    // leading zero, which shows that the version is not written back.
    for (std::string stored : {"45", "46", "045"}) {
        SCOPED_TRACE(stored);
        fixture_with_stored_version(45, stored);
        // Building the fixture runs all the steps and logs them, so the log is cleared before the
        // open under test.
        logs_.clear();
        reopen();
        EXPECT_EQ(scalar("SELECT value FROM metadata"), stored);
        EXPECT_EQ(logs_.occurrences("database schema is up to date"), 1u);
        // The bare word also matches the messages for a needed, a started and a completed
        // migration, so none of them may appear.
        EXPECT_EQ(logs_.occurrences("migration"), 0u);
        close();
        std::filesystem::remove(db_path());
    }
}

TEST_F(OpenTest, PlusFortyThreeRunsOnlyTheStepsAfter43) {
    make_fixture(db_path(), 43);
    raw_exec("UPDATE metadata SET value = '+43'");
    logs_.clear();
    reopen();  // step 43 would fail here: its column exists
    EXPECT_EQ(scalar("SELECT value FROM metadata"), "45");
    // The count is zero because the table is new. What matters is that the query works at all: it
    // would throw if the table did not exist.
    EXPECT_EQ(count("task_moves"), 0);
    EXPECT_EQ(count("removal_marks"), 0);
    EXPECT_EQ(logs_.occurrences("database schema migration needed from_version=43 to_version=45"), 1u);
    EXPECT_EQ(logs_.occurrences("migration to v45 completed"), 1u);
}

TEST_F(OpenTest, VersionsWithoutStepsContinueWithTheNextStep) {
    // None of these numbers has a step. An upgrade that looked for an exact successor would stop
    // at 15, where 16 is missing too, instead of going on to 45.
    for (std::uint32_t v : {15u, 16u, 18u, 21u}) {
        SCOPED_TRACE(v);
        make_fixture(db_path(), v);  // steps up to v; the missing number itself runs nothing
        close();
        reopen();
        EXPECT_EQ(scalar("SELECT value FROM metadata"), "45");
        close();
        std::filesystem::remove(db_path());
    }
}

TEST_F(OpenTest, UnreadableVersionOnAFullDatabaseIsTreatedAsFreshAndFailsAtStep2) {
    // None of these texts parses, so the open starts from step 1 on a schema that is already
    // complete. Step 1 gets through, and step 2 fails because the column it adds exists.
    for (std::string stored : {"abc", "-1", "", " 44"}) {
        SCOPED_TRACE(stored);
        fixture_with_stored_version(45, stored);
        EXPECT_EQ(open_error().rfind("failed to run migration v2: duplicate column name: project_id", 0), 0u)
            << open_error();
        std::filesystem::remove(db_path());
    }
}

TEST_F(OpenTest, InterruptedUpgradeKeepsTheStepsItCommittedAndResumes) {
    make_fixture(db_path(), 30);
    // Make step 32 fail: its first column exists already.
    raw_exec("ALTER TABLE teams ADD COLUMN worker_roles TEXT NOT NULL DEFAULT '{}'");
    // Step 31 has its own transaction and stays committed; step 32 fails and is undone, so the
    // stored version must be 31.
    EXPECT_EQ(open_error().rfind("failed to run migration v32: duplicate column name: worker_roles", 0), 0u);
    {
        auto raw = Connection::open(db_path().string());
        auto stmt = raw.prepare("SELECT value FROM metadata WHERE key = 'schema_version'");
        ASSERT_TRUE(stmt.step());
        EXPECT_EQ(stmt.text(0), "31");
        // Replacing the statement finalizes it. A SELECT that is still in progress would keep the
        // table locked, and the DROP COLUMN on the same connection would fail.
        stmt = Statement();
        raw.execute_batch("ALTER TABLE teams DROP COLUMN worker_roles");
    }
    // The raw connection closed at the end of its block, and the column in the way is gone. The
    // upgrade resumes with step 32 and does not repeat the steps up to 31.
    reopen();
    EXPECT_EQ(scalar("SELECT value FROM metadata"), "45");
}

TEST_F(OpenTest, OpenFailureNamesTheStep) {
    // SQLite creates a missing file but not a missing directory, so the open itself fails before
    // any setting or step.
    auto bad = dir_.path() / "missing-dir" / "data.sqlite3";
    try {
        Database::open(bad);
        FAIL() << "opened";
    } catch (const Error& e) {
        // message() is the outer text alone; what(), used by open_error(), adds the cause after a
        // colon.
        EXPECT_EQ(e.message(), "failed to open SQLite database");
    }
}

TEST_F(OpenTest, NotADatabaseFailsOnTheFirstSettingThatReadsTheFile) {
    // SQLite does not read the file when it opens it, so the bad content first shows when the
    // journal mode is set.
    velk::test::write_file(db_path(), std::string(4096, 'x'));
    EXPECT_EQ(open_error(), "failed to set WAL journal mode of " + db_path().string() + ": file is not a database");
}

// A database whose metadata cannot be read is damaged, not fresh: the open names the file and
// the read error, and writes nothing.
TEST_F(OpenTest, ADamagedDatabaseIsNotTakenForAFreshOne) {
    exec("INSERT INTO notifications (id, created_at_ms, kind, title, body) VALUES ('n', 1, 'k', 't', 'b')");
    // Closing moves the log into the main file, so the page overwritten next is the one a later
    // open reads, with no newer copy in a log.
    close();
    velk::test::overwrite_table_root_page(db_path(), "metadata");
    // Taken after the damage, so the comparison at the end covers only what the failed open does.
    const auto before = velk::test::read_file(db_path());
    logs_.clear();
    EXPECT_EQ(open_error(),
              "failed to read the schema version of " + db_path().string() + ": database disk image is malformed");
    EXPECT_EQ(logs_.occurrences("fresh database"), 0u);
    EXPECT_EQ(logs_.occurrences("migration"), 0u);
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not two binary
    // files.
    EXPECT_TRUE(velk::test::read_file(db_path()) == before) << "the damaged file was written to";
}

// A daemon handing over to its replacement may still hold the file while it closes: the new
// process waits for it rather than failing at its first setting.
TEST_F(OpenTest, AFileAnotherConnectionHoldsForAMomentIsWaitedFor) {
    auto holder = Connection::open(db_path().string());
    // The lock is taken before the thread starts, so the open below is sure to meet it. The file
    // then has a table but no metadata, and still counts as fresh.
    holder.execute_batch("CREATE TABLE held (x); BEGIN EXCLUSIVE; INSERT INTO held VALUES (1);");
    // Until the join, only this thread touches the holder. The open under test has to outlast the
    // 300 ms pause.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.execute_batch("COMMIT;");
    });
    EXPECT_EQ(open_error(), "<no error>");
    release.join();
    EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(column("SELECT key || '=' || value FROM metadata"), std::vector<std::string>{"schema_version=45"});
}

TEST_F(OpenTest, CheckpointTruncatesTheLog) {
    exec("INSERT INTO notifications (id, created_at_ms, kind, title, body) VALUES ('n', 1, 'k', 't', 'b')");
    EXPECT_GT(std::filesystem::file_size(db_path().string() + "-wal"), 0u);
    db().checkpoint_wal();
    // The log file still exists while the database is open, but it is cut to zero length; a plain
    // checkpoint would leave its size as it was.
    EXPECT_EQ(std::filesystem::file_size(db_path().string() + "-wal"), 0u);
}

TEST_F(OpenTest, AnOperationThatThrowsInsideATransactionDoesNotLeakItIntoTheNext) {
    // Opened beforehand, so that an error from the open itself cannot satisfy EXPECT_THROW.
    db();
    EXPECT_THROW(db().with([](Connection& c) {
        c.execute_batch("BEGIN; INSERT INTO deleted_chats (chat_id, removed_at) VALUES ('c', 't');");
        throw Error("unexpected");
    }),
                 Error);
    // The same connection sees its own uncommitted rows, so a transaction left open would give 1
    // here.
    EXPECT_EQ(count("deleted_chats"), 0);
    exec("INSERT INTO deleted_chats (chat_id, removed_at) VALUES ('d', 't')");
    // Reopening shows that the second insert was really committed. Inside a leaked transaction it
    // would be rolled back on close and the count would be 0.
    reopen();
    EXPECT_EQ(count("deleted_chats"), 1);
}

TEST(SchemaVersionText, ParsesOnlyPlainUnsignedDecimals) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> want;
    };
    // One leading plus and leading zeros are accepted; blanks, a minus and trailing characters are
    // not. 4294967295 is the largest 32-bit value, and one more gives no value instead of wrapping
    // to 0, which is a valid version of its own.
    const Case cases[] = {
        {"44", 44},
        {"+43", 43},
        {"044", 44},
        {"0", 0},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {" 44", std::nullopt},
        {"44 ", std::nullopt},
        {"abc", std::nullopt},
        {"++1", std::nullopt},
        {"4a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_schema_version(c.text), c.want) << '"' << c.text << '"';
}

TEST(NodeOfNewProject, RequestedUuidElseFallback) {
    auto own = Uuid::parse("11111111-2222-3333-4444-555555555555");
    auto asked = Uuid::parse("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
    EXPECT_EQ(node_for_new_project(asked.to_string(), own), asked);
    // The compact upper-case spelling names the same UUID, so it counts as a valid request and
    // does not fall back.
    EXPECT_EQ(node_for_new_project("AAAAAAAABBBBCCCCDDDDEEEEEEEEEEEE", own), asked);
    EXPECT_EQ(node_for_new_project("abc", own), own);
    // With an unreadable request and no node of its own to fall back on, the project gets no node;
    // this is not an error.
    EXPECT_EQ(node_for_new_project("abc", std::nullopt), std::nullopt);
    EXPECT_EQ(node_for_new_project(std::nullopt, own), own);
}

}  // namespace
}  // namespace velk::db::test
