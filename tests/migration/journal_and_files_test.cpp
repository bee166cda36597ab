// The migration journal's hash chain and lock, tree digests and the durable file moves, on real
// directories (and across file systems through /dev/shm where it is a separate tmpfs).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "daemon/migration/durable_files.hpp"
#include "daemon/migration/journal_lock.hpp"
#include "daemon/migration/journal_store.hpp"
#include "daemon/migration/migration_records.hpp"
#include "support/test_support.hpp"
#include "util/error.hpp"
#include "wire/json/reader.hpp"

namespace fs = std::filesystem;
using namespace velk::migration;
using velk::test::read_file;
using velk::test::TempDir;
using velk::test::write_file;

namespace {

// A small journal with one move and one action. The paths are plain text that the tests using it
// never open, and the random id makes two calls give different journals.
MigrationJournal sample_journal() {
    MigrationJournal j;
    j.migration_id = velk::Uuid::new_v4();
    j.created_by_version = "1.14.2";
    j.paths.platform = "linux";
    j.paths.old_layout.config_path = "/old/config.toml";
    j.paths.new_layout.config_path = "/new/config.toml";
    j.paths.journal_dir = "/j";
    j.moves.push_back({"config", "/old/config.toml", "/new/config.toml", true, std::nullopt});
    j.actions.push_back({ActionKind{ActionType::move_state, 0}, ActionState::pending, 0, std::nullopt});
    return j;
}

// Runs the call and returns what it threw, or an empty string when it threw nothing. Tests that
// expect success compare with the empty string.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// Malformed JSON and records of the wrong shape both leave here as exceptions, so one helper can
// catch either.
MigrationJournal journal_from_text(const std::string& text) { return journal_from_tree(velk::json::parse(text)); }

// A journal whose nested records come in their array form; `%` marks where a case puts its value.
std::string journal_with(const std::string& field, const std::string& value) {
    // A map sorts its keys, so the fields are written as actions, artifacts, moves, paths, phase.
    // The reader therefore cannot count on the phase coming before the records.
    std::map<std::string, std::string> f = {
        {"phase", R"({"staged":null})"},
        {"paths",
         R"(["linux",false,["/old/config.toml","/old/data","/old/att","/old/velkd","/old/velk","velkd",null],)"
         R"(["/new/config.toml","/new/data","/new/att","/new/pelorad","/new/pelora","pelorad","/u"],"/j","/b","/m"])"},
        {"artifacts", R"([["a0_daemon","/old/velkd","/b/velkd","ab",5,true]])"},
        {"moves", R"([["config","/old/config.toml","/new/config.toml",true,null]])"},
        {"actions",
         R"([[["move_state",0],"pending",2,null],[{"type":"stop_old_service","index":3},"completed",1,"x"]])"},
    };
    // Replaces one default so that a case differs from a valid journal in a single field. A name
    // not in the map would be added as an extra field.
    f[field] = value;
    // The id is in upper case on purpose; the test expects it back in lower case.
    std::string out = R"({"migration_id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","created_by_version":"1.14.2")";
    for (const auto& [k, v] : f) out += ",\"" + k + "\":" + v;
    return out + "}";
}

// First reads a valid journal whose nested records are arrays and checks that the positions land
// in the right fields, then feeds in one damaged field at a time.
TEST(MigrationJournal, RecordsReadFromObjectsOrArrays) {
    auto j = journal_from_text(journal_with("phase", R"({"staged":null})"));
    EXPECT_EQ(j.phase, MigrationPhase::staged);
    EXPECT_EQ(j.migration_id.to_string(), "7c9e6679-7425-40de-944b-e07fc1f90ae7");
    // In array form the position decides the field: the fourth entry of a layout is the daemon
    // path and the last one the service definition, which may be null.
    EXPECT_EQ(j.paths.old_layout.daemon_path, "/old/velkd");
    EXPECT_EQ(j.paths.new_layout.service_definition, std::optional<std::string>("/u"));
    EXPECT_EQ(j.paths.completed_marker, "/m");
    ASSERT_EQ(j.artifacts.size(), 1u);
    EXPECT_EQ(j.artifacts[0].length, 5u);
    EXPECT_TRUE(j.artifacts[0].executable);
    ASSERT_EQ(j.moves.size(), 1u);
    EXPECT_EQ(j.moves[0].label, "config");
    ASSERT_EQ(j.actions.size(), 2u);
    EXPECT_EQ(j.actions[0].kind.type, ActionType::move_state);
    EXPECT_EQ(j.actions[0].kind.index, 0u);
    EXPECT_EQ(j.actions[0].attempts, 2u);
    // This action is given as an object with an index that its kind does not need, and it is
    // accepted. The array form is stricter: a second element after stop_old_service is refused in
    // the cases below.
    EXPECT_EQ(j.actions[1].kind.type, ActionType::stop_old_service);
    EXPECT_EQ(j.actions[1].last_error, std::optional<std::string>("x"));
    // Written back, the journal is in object form and reads the same.
    EXPECT_EQ(journal_text(journal_from_text(journal_text(j))), journal_text(j));

    struct Bad {
        const char* field;
        const char* value;
        const char* error;
    };
    // Short and long arrays fail differently: five elements where six are needed names the record
    // and the count, seven says there should be fewer. A phase must be one known name in its exact
    // letter case, and as a map it must have a single key with null as its value.
    for (const auto& c : std::vector<Bad>{
             {"artifacts", R"([["a0_daemon","/s","/t","ab",5]])", "expected struct ArtifactRecord with 6 elements"},
             {"artifacts", R"([["a0_daemon","/s","/t","ab",5,true,1]])", "expected fewer elements in array"},
             {"actions", R"([[["stop_old_service",1],"pending",0,null]])", "expected fewer elements in array"},
             {"actions", R"([[["move_state"],"pending",0,null]])",
              "expected struct variant ActionKind::MoveState with 1 element"},
             {"actions", R"([[{"type":"move_state"},"pending",0,null]])", "missing field `index`"},
             {"phase", R"({"completed":1})", "invalid type"},
             {"phase", R"({})", "expected map with a single key"},
             {"phase", R"({"completed":null,"failed":null})", "expected map with a single key"},
             {"phase", R"("Completed")", "unknown variant `Completed`"},
             {"phase", "3", "invalid type"},
         }) {
        // Looks for the expected words anywhere in the message, so text around them does not
        // matter. If nothing is thrown the message is empty and the case fails.
        EXPECT_NE(error_of([&] { journal_from_text(journal_with(c.field, c.value)); }).find(c.error), std::string::npos)
            << c.field << " = " << c.value;
    }
}

TEST(MigrationJournal, LockMetadataReadsFromAnObjectOrAnArray) {
    // The array order is pid, token, time.
    auto m = parse_lock_metadata(R"([42,"tok",1700000000000])");
    EXPECT_EQ(m.pid, 42u);
    EXPECT_EQ(m.token, "tok");
    EXPECT_TRUE(m.acquired_unix_ms == 1700000000000u);
    // Object keys may come in any order, and an unknown key is skipped along with its value.
    EXPECT_EQ(parse_lock_metadata(R"({"token":"t","pid":7,"x":[1],"acquired_unix_ms":1})").pid, 7u);
    EXPECT_NE(
        error_of([] { parse_lock_metadata(R"([42,"tok"])"); }).find("expected struct LockMetadata with 3 elements"),
        std::string::npos);
    EXPECT_NE(error_of([] { parse_lock_metadata(R"([42,"tok",1,2])"); }).find("fewer elements"), std::string::npos);
    // A repeated key is refused instead of letting one value win. The lock test below meets the
    // same input as a leftover file and expects it to count as ambiguous.
    EXPECT_NE(error_of([] {
                  parse_lock_metadata(R"({"pid":1,"pid":2,"token":"t","acquired_unix_ms":1})");
              }).find("duplicate field `pid`"),
              std::string::npos);
}

// Writes three generations, damages the newest, recovers from that, and then takes out a
// generation in the middle. A damaged newest record can be recovered from, while a gap is an
// error.
TEST(MigrationJournal, HashChainSkipsTornRecordsAndRefusesGaps) {
    TempDir dir;
    const fs::path records = dir.path() / "records";
    // A missing records directory means there is no journal yet, not a failure.
    EXPECT_FALSE(load_journal(records).has_value());
    std::vector<fs::path> files;
    {
        // The inner block ends the lock's life before the check that its file is gone. Nothing in
        // this test creates the records directory itself, and the lock file needs it.
        JournalLock lock = acquire_journal_lock(records);
        auto j = sample_journal();
        for (auto phase : {MigrationPhase::preparing, MigrationPhase::prepared, MigrationPhase::executing}) {
            j.phase = phase;
            files.push_back(append_journal_record(records, lock, j).path);
        }
        // "record-" is 7 characters, the number 20 and the dash 1, together 28. Padding with zeros
        // makes the name order equal the generation order.
        EXPECT_EQ(files[0].filename().string().substr(0, 28), "record-00000000000000000001-");
        // A record cut short by a crash is skipped and its generation written again.
        write_file(files[2], read_file(files[2]).substr(0, 40));
        // With the third record cut to 40 characters, loading falls back to generation 2, the
        // newest one that is still whole.
        auto newest = load_journal(records);
        ASSERT_TRUE(newest);
        EXPECT_EQ(newest->envelope.generation, 2u);
        EXPECT_EQ(newest->envelope.payload.phase, MigrationPhase::prepared);
        auto again = append_journal_record(records, lock, j);
        EXPECT_EQ(again.envelope.generation, 3u);
        // The new record links to the hash of the last whole record, so the torn one has no place
        // in the chain.
        EXPECT_EQ(*again.envelope.previous_record_sha256, newest->record_sha256);
        EXPECT_EQ(load_journal(records)->envelope.payload.phase, MigrationPhase::executing);
    }
    EXPECT_FALSE(fs::exists(records / ".migration-journal.lock"));  // released on drop

    // A missing generation breaks the chain.
    fs::remove(files[2]);
    // The torn file and generation 2 are now gone. Generations 1 and 3 remain, and 3 names a
    // predecessor that cannot be found.
    fs::remove(files[1]);
    EXPECT_EQ(error_of([&] { load_journal(records); }), "journal hash chain is broken before generation 3");
}

// Covers a lock that is really held first, then lock files written by hand as a stopped process
// might leave them.
TEST(MigrationJournal, LockIsExclusiveAndJudgesLeftoverFiles) {
    TempDir dir;
    const fs::path records = dir.path() / "records";
    const fs::path lock_path = records / ".migration-journal.lock";
    {
        JournalLock lock = acquire_journal_lock(records);
        const std::string text = read_file(lock_path);
        EXPECT_EQ(text.rfind("{\"acquired_unix_ms\":", 0), 0u) << text;
        // The time between the two checked pieces cannot be predicted, so the text is compared
        // around it.
        EXPECT_NE(text.find(",\"pid\":" + std::to_string(::getpid()) + ",\"token\":\"" + lock.token() + "\"}"),
                  std::string::npos);
        // The lock is not reentrant: a second attempt fails even within the process that holds it.
        EXPECT_EQ(error_of([&] { acquire_journal_lock(records); }),
                  "journal lock " + lock_path.string() + " is held by live process or has an ambiguous holder");
        // A lock is tied to the records directory it was taken for and cannot vouch for another
        // one.
        EXPECT_EQ(error_of([&] { check_journal_lock_owner(lock, dir.path() / "other"); }),
                  "journal lock does not belong to " + (dir.path() / "other").string());
    }
    struct Case {
        std::string content;
        std::string error;  // empty: reclaimed
    };
    // A leftover file is reclaimed when its holder is clearly gone, as with a pid far above what
    // Linux hands out. Empty or contradictory contents are refused, since they do not show whether
    // the holder still runs, and so is this process's own pid, because it is alive.
    const std::vector<Case> cases = {
        {"{\"acquired_unix_ms\":1,\"pid\":0,\"token\":\"t\"}", "journal lock PID is invalid"},
        {"", "journal lock " + lock_path.string() + " has ambiguous metadata"},
        {"{\"acquired_unix_ms\":1,\"pid\":1,\"pid\":1,\"token\":\"t\"}",
         "journal lock " + lock_path.string() + " has ambiguous metadata"},
        {"{\"acquired_unix_ms\":1,\"pid\":" + std::to_string(::getpid()) + ",\"token\":\"t\"}",
         "journal lock " + lock_path.string() + " is held by live process " + std::to_string(::getpid())},
        {"{\"acquired_unix_ms\":1,\"pid\":999999999,\"token\":\"t\",\"extra\":[1]}", ""},
    };
    for (const auto& c : cases) {
        write_file(lock_path, c.content);
        // The lock lives inside the lambda, so a successful attempt has released it again before
        // the result is checked.
        std::string error = error_of([&] { JournalLock lock = acquire_journal_lock(records); });
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.content;
        // Comparing a prefix of length zero passes for any message, so the reclaimed case needs
        // this separate check that nothing was thrown.
        if (c.error.empty()) {
            EXPECT_EQ(error, "") << c.content;
        }
        // After a refusal the file is still there and would be found by the next case.
        fs::remove(lock_path);
    }
    // Refused and successful attempts alike must leave no helper files in the records directory.
    for (const auto& e : fs::directory_iterator(records)) ADD_FAILURE() << "left behind: " << e.path();
}

TEST(MigrationFiles, TreeDigestsAndDurableWrites) {
    TempDir dir;
    fs::create_directories(dir.path() / "t");
    write_file(dir.path() / "t" / "a", "");
    // A fixed digest for a directory holding one empty file named a. It pins the way the digest is
    // computed, so a change to that fails here even if the digests still agree among themselves.
    EXPECT_EQ(hash_path_tree(dir.path() / "t"), "ec19f99b5f07c3ddface0ac05e4126d7e5abe06162c1dcac1f13714f8cad4b4b");
    const std::string before = hash_path_tree(dir.path() / "t");
    fs::rename(dir.path() / "t" / "a", dir.path() / "t" / "b");
    // The contents are unchanged and one name differs, so names are part of the digest.
    EXPECT_NE(hash_path_tree(dir.path() / "t"), before);
    fs::create_symlink("elsewhere", dir.path() / "t" / "link");
    const std::string with_link = hash_path_tree(dir.path() / "t");
    write_file(dir.path() / "elsewhere", "content behind the link");
    EXPECT_EQ(hash_path_tree(dir.path() / "t"), with_link);
    EXPECT_NE(error_of([&] { hash_path_tree(dir.path() / "missing"); }), "");

    const fs::path marker = dir.path() / "m" / "completed.json";
    write_durable_file(marker, "one");
    // Writing the same contents again is accepted, which lets an interrupted step be repeated.
    // Different contents are refused and the first file stays as it was.
    write_durable_file(marker, "one");
    EXPECT_EQ(error_of([&] { write_durable_file(marker, "two"); }),
              "refusing to replace unrelated durable file " + marker.string());
    EXPECT_EQ(read_file(marker), "one");
    // No temporary file may remain beside the finished one.
    for (const auto& e : fs::directory_iterator(marker.parent_path())) EXPECT_EQ(e.path().filename(), "completed.json");
}

TEST(MigrationFiles, MoveAcrossFileSystemsVerifiesBeforeRemovingTheSource) {
    TempDir dir;
    struct stat here {
    }, shm{};
    // On one file system a plain rename would do, and the copy and check this test is about would
    // not run. The test is therefore skipped when /dev/shm is missing or on the same device.
    if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    // The pid keeps test processes running at the same time out of each other's directory.
    const fs::path other = fs::path("/dev/shm") / ("velk-move-" + std::to_string(::getpid()));
    fs::create_directories(other);
    const fs::path source = dir.path() / "data";
    fs::create_directories(source / "sub");
    write_file(source / "sub" / "f", "state");
    fs::create_symlink("sub/f", source / "l");
    // Taken before the move, because the source will be gone when the result is compared.
    const std::string manifest = hash_path_tree(source);

    // The digest has the right length but does not match the tree, so the move gets as far as
    // comparing and has to fail there.
    EXPECT_NE(error_of([&] {
                  move_state_entry(source, other / "a" / "wrong", std::string(64, '0'));
              }).find("migration manifest mismatch"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(source / "sub" / "f"));  // a failed verification keeps the source

    move_state_entry(source, other / "b" / "data", manifest);
    EXPECT_FALSE(fs::exists(source));
    // The equal digest covers the nested file as well as the symlink, which must arrive as a link.
    EXPECT_EQ(hash_path_tree(other / "b" / "data"), manifest);
    // The working copy used during the move must be gone from the target's parent directory.
    for (const auto& e : fs::directory_iterator(other / "b")) {
        EXPECT_EQ(e.path().filename().string().find("pelora-migration-"), std::string::npos) << e.path();
    }
    // This directory lies outside the TempDir, so the test removes it itself.
    fs::remove_all(other);
}
