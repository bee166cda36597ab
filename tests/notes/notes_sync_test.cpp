// Push and pull against a real S3-compatible server (moto_server on loopback, signatures checked).
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "daemon/notes/notes_sync.hpp"
#include "daemon/notes/sync_manifest.hpp"
#include "support/moto_server.hpp"
#include "support/test_support.hpp"
#include "util/sha256.hpp"

namespace velk::notes {
namespace {

using test::TempDir;
using namespace std::chrono_literals;

// One signature-checking server is shared by the whole suite, and a second, unchecked one starts
// when a test first asks for it. Tests stay apart through a bucket and a temporary directory of
// their own.
class NotesSync : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without the server program the pointer stays null, so VELK_REQUIRE_MOTO in SetUp has to
        // leave before the server is used.
        if (!test::MotoServer::program()) return;
        moto = new test::MotoServer();
    }
    static void TearDownTestSuite() {
        delete moto;
        moto = nullptr;
        delete unchecked_moto;
        // Reset to null because without_signature_checks() decides by this pointer whether to
        // start a server; a repeated run of the suite would otherwise use a deleted one.
        unchecked_moto = nullptr;
    }
    void SetUp() override {
        VELK_REQUIRE_MOTO();
        // The counter is static and so carries on from test to test, while buckets of earlier
        // tests remain on the shared server.
        bucket = "notes-" + std::to_string(++counter);
        server = moto;
        server->create_bucket(bucket);
    }
    // Moves the test to a server that does not check signatures (see moto_server.hpp).
    void without_signature_checks() {
        // Call this before section() or build_notes_store(): a section copies the endpoint and
        // keys of the current server, so one made earlier would still point at the checking
        // server. The bucket is created again here because the two servers share nothing.
        if (!unchecked_moto) unchecked_moto = new test::MotoServer(test::MotoServer::Signatures::unchecked);
        server = unchecked_moto;
        server->create_bucket(bucket);
    }

    NotesSection section(const fs::path& dir) const {
        NotesSection s;
        s.enabled = true;
        s.local_dir = dir.string();
        s.bucket = bucket;
        s.endpoint = server->endpoint();
        s.access_key = server->access_key();
        s.secret_key = server->secret_key();
        return s;
    }
    // Files as if last touched an hour ago, so any later change on the other side is newer.
    static void age(const fs::path& root) {
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) fs::last_write_time(e.path(), fs::file_time_type::clock::now() - 1h);
    }
    static std::map<std::string, std::string> files(const fs::path& root) {
        std::map<std::string, std::string> out;
        // Only the last part of the path is tested for a leading dot. A file such as .git/HEAD is
        // therefore listed, and a test comparing vaults has to remove it from the map.
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file() && !e.path().filename().string().starts_with("."))
                out[e.path().lexically_relative(root).generic_string()] = test::read_file(e.path());
        return out;
    }

    static inline test::MotoServer* moto = nullptr;
    static inline test::MotoServer* unchecked_moto = nullptr;
    static inline int counter = 0;
    test::MotoServer* server = nullptr;
    std::string bucket;
    TempDir tmp;
};

TEST_F(NotesSync, PushThenPullIntoAnEmptyVaultRestoresEveryByte) {
    without_signature_checks();
    fs::path a = tmp.path() / "a";
    test::write_file(a / "plan.md", "# Plan\n");
    test::write_file(a / "projects" / "2024" / "caf\xc3\xa9 notes.md", "unicode name");
    // The length of 10 counts the three raw bytes, the space and "binary"; without it the leading
    // NUL would leave an empty string.
    test::write_file(a / "img" / "pic.bin", std::string("\0\x01\xff binary", 10));
    test::write_file(a / "a+b (c).md", "odd name");
    test::write_file(a / ".git" / "HEAD", "hidden");
    // Five files exist but four go up, since the one under .git is skipped.
    EXPECT_EQ(notes_push(section(a)), 4u);
    // The manifest is looked up by the canonical path, although the push was given the path as
    // written.
    auto manifest = load_sync_manifest(fs::canonical(a));
    EXPECT_EQ(manifest.version, 1u);
    EXPECT_EQ(manifest.entries.at("plan.md"), sha256_hex("# Plan\n"));
    EXPECT_EQ(notes_push(section(a)), 0u);  // nothing changed

    auto store = build_notes_store(section(a));
    EXPECT_EQ(store->list().size(), 4u);

    // This directory does not exist yet, so the pull also has to create it.
    fs::path b = tmp.path() / "b";
    EXPECT_EQ(notes_pull(section(b)), 4u);
    auto want = files(a);
    want.erase(".git/HEAD");
    EXPECT_EQ(files(b), want);
    EXPECT_EQ(notes_pull(section(b)), 0u);
}

TEST_F(NotesSync, TwoVaultsSharingABucketKeepBothEdits) {
    fs::path a = tmp.path() / "a", b = tmp.path() / "b";
    test::write_file(a / "x.md", "x0");
    test::write_file(a / "y.md", "y0");
    test::write_file(a / "gone.md", "bye");
    notes_push(section(a));
    notes_pull(section(b));
    age(a);
    age(b);

    test::write_file(a / "x.md", "x edited on a");
    test::write_file(b / "y.md", "y edited on b");
    fs::remove(a / "gone.md");
    // Three rounds are needed: a sends its x.md and the deletion, b sends its y.md and takes over
    // a's changes, and only the second round of a brings y.md back to it.
    for (auto* dir : {&a, &b, &a}) {
        notes_push(section(*dir));
        notes_pull(section(*dir));
    }
    EXPECT_EQ(test::read_file(a / "x.md"), "x edited on a");
    EXPECT_EQ(test::read_file(a / "y.md"), "y edited on b");
    EXPECT_EQ(test::read_file(b / "x.md"), "x edited on a");
    EXPECT_EQ(test::read_file(b / "y.md"), "y edited on b");
    EXPECT_FALSE(fs::exists(b / "gone.md"));
}

TEST_F(NotesSync, PullKeepsALocallyEditedNoteWhoseObjectWasDeleted) {
    fs::path a = tmp.path() / "a", b = tmp.path() / "b";
    test::write_file(a / "n.md", "v0");
    notes_push(section(a));
    notes_pull(section(b));
    // The content now differs from what b last synced. That sets this note apart from an untouched
    // one, which a pull removes when its object is gone, as gone.md in the test above.
    test::write_file(b / "n.md", "edited on b");
    fs::remove(a / "n.md");
    notes_push(section(a));  // deletes the object
    notes_pull(section(b));
    EXPECT_EQ(test::read_file(b / "n.md"), "edited on b");
    // The object is missing from the bucket at this point, so the push has to send the note as if
    // it were new.
    notes_push(section(b));  // and it comes back to the bucket
    notes_pull(section(a));
    EXPECT_EQ(test::read_file(a / "n.md"), "edited on b");
}

TEST_F(NotesSync, KeysLeadingOutOfTheVaultAreNeverWritten) {
    without_signature_checks();
    // Two levels down, so that "../../x" resolves to x directly in tmp: an escaped file would
    // still land inside the temporary directory, where the test can look for it.
    fs::path a = tmp.path() / "vault" / "a";
    fs::create_directories(a);
    TempDir outside;
    // The link leads to a real, writable directory, so a pull that followed it would succeed in
    // writing there and be noticed.
    fs::create_directory_symlink(outside.path(), a / "link");
    auto store = build_notes_store(section(a));
    // These keys are put straight into the store because a push derives its keys from files in the
    // vault.
    store->put("../../x", "escape");
    store->put("%2E%2E/y", "escape");
    store->put("link/z.md", "through a link");
    store->put("ok.md", "fine");
    // The count of 1 shows that a refused key is passed over and does not stop the pull from
    // fetching ok.md.
    EXPECT_EQ(notes_pull(section(a)), 1u);
    EXPECT_FALSE(fs::exists(tmp.path() / "x"));
    EXPECT_FALSE(fs::exists(tmp.path() / "vault" / "x"));
    EXPECT_FALSE(fs::exists(outside.path() / "z.md"));
    EXPECT_EQ(test::read_file(a / "ok.md"), "fine");
}

TEST_F(NotesSync, LegacyEncodedKeysMoveToTheirRealName) {
    without_signature_checks();
    fs::path a = tmp.path() / "a";
    fs::create_directories(a);
    auto store = build_notes_store(section(a));
    store->put("a%2Bb.md", "legacy");
    // A single pull does both halves of the move: it writes the note under the decoded name, %2B
    // being "+", and renames the object.
    EXPECT_EQ(notes_pull(section(a)), 1u);
    EXPECT_EQ(test::read_file(a / "a+b.md"), "legacy");
    std::vector<std::string> keys;
    for (const auto& e : store->list()) keys.push_back(e.key);
    // Comparing the whole list also rules out that the old key stayed beside the new one.
    EXPECT_EQ(keys, std::vector<std::string>{"a+b.md"});
}

TEST_F(NotesSync, AnOverEncodedKeyGoesButNoNoteWithIt) {
    without_signature_checks();
    fs::path a = tmp.path() / "a";
    test::write_file(a / "x y.md", "real");
    test::write_file(a / "x%20y.md", "a note of its own");
    age(a);
    auto store = build_notes_store(section(a));
    // Reads once as "x%20y.md", which is not pushed under this key, and in full as "x y.md".
    store->put("x%2520%79.md", "junk");
    // Nothing is written locally, yet the pull still removes the object from the bucket.
    EXPECT_EQ(notes_pull(section(a)), 0u);
    EXPECT_TRUE(store->list().empty());
    EXPECT_EQ(files(a), (std::map<std::string, std::string>{{"x y.md", "real"}, {"x%20y.md", "a note of its own"}}));
    // Both notes go up under keys that read back as their names.
    EXPECT_EQ(notes_push(section(a)), 2u);
    std::set<std::string> keys;
    for (const auto& e : store->list()) keys.insert(e.key);
    // A percent sign in a name is itself encoded, so "x%20y.md" goes up as "x%2520y.md" and
    // decodes once to its own name, not to "x y.md". The name with a space needs no encoding.
    EXPECT_EQ(keys, (std::set<std::string>{"x y.md", "x%2520y.md"}));
}

// A bucket an older daemon filled: it pushed a file named direct\back.md under direct/back.md, and
// another vault pulled that as a folder. The next push sends the file under its own name and
// drops the old key; the other vault's copy in the folder goes with it.
TEST_F(NotesSync, AKeyAnOlderDaemonMadeOfABackslashMovesToTheName) {
    without_signature_checks();
    fs::path a = tmp.path() / "a", b = tmp.path() / "b";
    const std::string hash = sha256_hex("one file");
    // The escape stands for one backslash, an ordinary character in a POSIX file name, so this is
    // a single file at the top of the vault, not a folder.
    test::write_file(a / "direct\\back.md", "one file");
    test::write_file(b / "direct" / "back.md", "one file");
    // Both vaults get a manifest as an earlier sync would have left it. The matching hash marks
    // b's copy as unchanged, which is why the later pull may remove it. The files come first
    // because fs::canonical fails on a path that does not exist.
    for (const auto& dir : {a, b}) {
        SyncManifest old;
        old.version = 1;
        old.entries["direct/back.md"] = hash;
        save_sync_manifest(fs::canonical(dir), old);
    }
    auto store = build_notes_store(section(a));
    store->put("direct/back.md", "one file");
    age(a);
    age(b);

    // The count covers the upload alone; dropping the old key does not add to it.
    EXPECT_EQ(notes_push(section(a)), 1u);
    std::set<std::string> keys;
    for (const auto& e : store->list()) keys.insert(e.key);
    EXPECT_EQ(keys, std::set<std::string>{"direct\\back.md"});
    notes_pull(section(b));
    EXPECT_EQ(files(b), (std::map<std::string, std::string>{{"direct\\back.md", "one file"}}));
    // files() lists regular files only, so an empty folder left behind would go unseen without
    // this check.
    EXPECT_FALSE(fs::exists(b / "direct"));
}

TEST_F(NotesSync, SingleNoteTasksMirrorOneChange) {
    without_signature_checks();
    fs::path a = tmp.path() / "a";
    test::write_file(a / "d" / "one.md", "1");
    test::write_file(a / "d" / "two.md", "2");
    // Taken after the files are written, and used to build the paths below, so that they lie under
    // the same canonical root even if the temporary directory is reached through a link.
    fs::path root = fs::canonical(a);
    notes_push_file(section(a), root / "d" / "one.md");
    notes_push_file(section(a), root / "d" / "two.md");
    auto store = build_notes_store(section(a));
    EXPECT_EQ(store->list().size(), 2u);
    // The second single push must add to the manifest and keep the first entry.
    EXPECT_EQ(load_sync_manifest(root).entries.size(), 2u);
    fs::remove_all(root / "d");
    // The path names a folder that is already gone from disk, so the notes below it have to be
    // found by their key prefix; one call removes both objects and both entries.
    notes_delete_key(section(a), root / "d");
    EXPECT_TRUE(store->list().empty());
    EXPECT_TRUE(load_sync_manifest(root).entries.empty());
}

TEST_F(NotesSync, WrongSecretIsRefusedByTheStore) {
    // This test stays on the checking server, as the other one would accept any secret.
    fs::path a = tmp.path() / "a";
    auto s = section(a);
    s.secret_key = "wrong";
    try {
        // Building the store and listing are both inside the try, so it does not matter which of
        // them reports the refusal.
        build_notes_store(s)->list();
        FAIL() << "listing with a wrong secret succeeded";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("SignatureDoesNotMatch"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace velk::notes
