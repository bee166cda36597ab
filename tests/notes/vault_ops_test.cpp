// The vault file operations: listing order, limits, optimistic writes, moves and copies.
#include <gtest/gtest.h>

#include "daemon/notes/notes_vault.hpp"
#include "daemon/notes/vault_ops.hpp"
#include "support/test_support.hpp"
#include "util/sha256.hpp"

namespace velk::notes {
namespace {

namespace sm = wire::server_message;
using test::TempDir;

class VaultOps : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path dir = tmp.path() / "vault";
    fs::path root = std::get<fs::path>(open_notes_vault(dir));

    template <wire::ClientMessageKind K>
    static std::string error(const VaultReply<K>& r) {
        auto* e = r.reply.template get_if<sm::NoteError>();
        return e ? e->message : std::string("(no error)");
    }
};

TEST_F(VaultOps, ListingPutsFoldersFirstAndHidesDotEntriesAndLinks) {
    test::write_file(root / "b.md", "bb");
    test::write_file(root / "A.md", "a");
    test::write_file(root / "z" / "inner.md", "i");
    test::write_file(root / ".git" / "HEAD", "x");
    fs::create_symlink(root / "b.md", root / "link.md");
    auto out = list_notes(dir);
    auto* list = out.reply.get_if<sm::NoteList>();
    ASSERT_TRUE(list) << error(out);
    std::vector<std::string> paths;
    for (const auto& e : list->entries) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"z", "z/inner.md", "A.md", "AGENTS.md", "b.md", "CLAUDE.md"}));
    EXPECT_EQ(list->entries[0].kind, wire::FsEntryKind::Dir);
    EXPECT_EQ(list->entries[4].size, 2u);
}

TEST_F(VaultOps, ReadAndWriteLimits) {
    std::string exact(kMaxNoteBytes, 'a');
    auto w = write_note(dir, "big.md", exact, std::nullopt);
    ASSERT_TRUE(w.reply.get_if<sm::NoteSaved>()) << error(w);
    EXPECT_TRUE(read_note(dir, "big.md").reply.get_if<sm::NoteContent>());
    EXPECT_EQ(error(write_note(dir, "big.md", exact + "a", std::nullopt)),
              "content too large (1048577 bytes; max 1048576)");
    test::write_file(root / "big.md", exact + "a");
    EXPECT_EQ(error(read_note(dir, "big.md")), "note too large (1048577 bytes; max 1048576)");
    test::write_file(root / "bad.md", "\xff\xfe");
    EXPECT_EQ(error(read_note(dir, "bad.md")), "note is not valid UTF-8");
    auto bin = read_note_binary(dir, "bad.md");
    ASSERT_TRUE(bin.reply.get_if<sm::NoteBinary>());
    EXPECT_EQ(bin.reply.get_if<sm::NoteBinary>()->data.size(), 2u);
    EXPECT_EQ(error(read_note(dir, "")), "not a regular file");
    wire::Bytes too_big(kMaxAttachmentBytes + 1, 0);
    EXPECT_EQ(error(upload_note(dir, "up.bin", too_big, "r")), "file too large (26214401 bytes; max 26214400)");
}

TEST_F(VaultOps, OptimisticWrites) {
    auto c = write_note(dir, "/new/x.md", "v1", std::string("abc"));
    auto* conflict = c.reply.get_if<sm::NoteWriteConflict>();
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->path, "/new/x.md");
    EXPECT_EQ(conflict->current_sha256, "");
    EXPECT_TRUE(c.changed.empty());
    EXPECT_FALSE(fs::exists(root / "new" / "x.md"));

    auto s1 = write_note(dir, "/new/x.md", "v1", std::nullopt);
    ASSERT_TRUE(s1.reply.get_if<sm::NoteSaved>());
    EXPECT_EQ(s1.reply.get_if<sm::NoteSaved>()->path, "new/x.md");
    EXPECT_EQ(s1.changed, std::vector<fs::path>{root / "new" / "x.md"});
    auto s2 = write_note(dir, "new/x.md", "v2", sha256_hex("v1"));
    ASSERT_TRUE(s2.reply.get_if<sm::NoteSaved>());
    EXPECT_EQ(s2.reply.get_if<sm::NoteSaved>()->sha256, sha256_hex("v2"));
    auto s3 = write_note(dir, "new/x.md", "v3", sha256_hex("v1"));
    ASSERT_TRUE(s3.reply.get_if<sm::NoteWriteConflict>());
    EXPECT_EQ(s3.reply.get_if<sm::NoteWriteConflict>()->current_sha256, sha256_hex("v2"));
    EXPECT_EQ(test::read_file(root / "new" / "x.md"), "v2");
    // No temporary file stays behind.
    for (const auto& e : fs::directory_iterator(root / "new")) EXPECT_EQ(e.path().filename(), "x.md");
}

TEST_F(VaultOps, CreateUploadDeleteRenameCopy) {
    EXPECT_TRUE(create_note(dir, "n.md", "r1").reply.get_if<sm::NoteActionResult>());
    EXPECT_EQ(error(create_note(dir, "n.md", "r1")), "a note already exists at that path");
    fs::create_directory(root / "folder");
    EXPECT_EQ(error(create_note(dir, "folder", "r")), "a note already exists at that path");
    wire::Bytes data{1, 2, 3};
    auto up = upload_note(dir, "img/p.png", data, "r2");
    ASSERT_TRUE(up.reply.get_if<sm::NoteActionResult>()) << error(up);
    EXPECT_EQ(read_note_binary(dir, "img/p.png").reply.get_if<sm::NoteBinary>()->mime, "image/png");
    // Typed by the same table as the project files.
    ASSERT_TRUE(upload_note(dir, "img/s.M4A", data, "r4").reply.get_if<sm::NoteActionResult>());
    EXPECT_EQ(read_note_binary(dir, "img/s.M4A").reply.get_if<sm::NoteBinary>()->mime, "audio/aac");
    EXPECT_EQ(error(upload_note(dir, "img/p.png", data, "r2")), "a file already exists at that path");

    test::write_file(root / "d" / "one.md", "1");
    test::write_file(root / "d" / ".hidden", "h");
    test::write_file(root / "d" / "sub" / "two.md", "2");
    auto copy = copy_note(dir, "d", "e", "r3");
    ASSERT_TRUE(copy.reply.get_if<sm::NoteActionResult>()) << error(copy);
    EXPECT_EQ(copy.changed.size(), 3u);
    EXPECT_TRUE(fs::exists(root / "e" / ".hidden"));
    EXPECT_EQ(error(copy_note(dir, "d", "e", "r")), "destination already exists");
    EXPECT_EQ(error(copy_note(dir, "", "x", "r")), "cannot copy the vault root");

    EXPECT_EQ(error(rename_note(dir, "n.md", "d/one.md", "r")), "destination already exists");
    auto mv = rename_note(dir, "n.md", "moved/n2.md", "r4");
    ASSERT_TRUE(mv.reply.get_if<sm::NoteActionResult>()) << error(mv);
    EXPECT_EQ(mv.reply.get_if<sm::NoteActionResult>()->path, "moved/n2.md");
    EXPECT_EQ(mv.changed, (std::vector<fs::path>{root / "n.md", root / "moved" / "n2.md"}));

    EXPECT_EQ(error(delete_note(dir, "", "r")), "cannot delete the vault root");
    auto del = delete_note(dir, "d", "r5");
    ASSERT_TRUE(del.reply.get_if<sm::NoteActionResult>());
    EXPECT_FALSE(fs::exists(root / "d"));
    EXPECT_EQ(error(create_folder(dir, "e", "r")), "a file or folder already exists at that path");
    EXPECT_TRUE(create_folder(dir, "f/g", "r6").changed.empty());
    EXPECT_TRUE(fs::is_directory(root / "f" / "g"));
}

}  // namespace
}  // namespace velk::notes
