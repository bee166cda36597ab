// The host file browser by absolute path: tree walk limits, reads, saves and entry operations.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/host/file_io.hpp"
#include "daemon/host/host_files.hpp"
#include "support/single_reply.hpp"
#include "support/test_support.hpp"
#include "util/sha256.hpp"

namespace velk::host {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using test::read_file;
using test::write_file;

// Reduces a reply to its error text, whichever of the three error messages carries it. A reply of
// another kind gives a fixed marker instead of an empty string, so a comparison with an expected
// error fails readably when the call went through.
std::string error_of(const auto& answer) {
    const wire::ServerMessage& m = test::single_reply(answer);
    if (auto* e = m.get_if<sm::FsError>()) return e->message;
    if (auto* e = m.get_if<sm::FsActionError>()) return e->message;
    if (auto* e = m.get_if<sm::FsChunkError>()) return e->message;
    return "<no error>";
}

// One tree holds a case for each rule of the walk: depth, skipped directories, a file with a
// skipped name, and a symlink.
TEST(HostTree, StopsAtItsDepthAndSkipsBuildDirectories) {
    test::TempDir dir;
    fs::path deep = dir.path();
    // Twenty nested directories put bottom.txt past the depth limit. It must be missing from the
    // result, and leaving it out must set the truncated flag.
    for (int i = 0; i < 20; ++i) deep /= "d";
    fs::create_directories(deep);
    write_file(deep / "bottom.txt", "x");
    // The same chain cut at twelve levels. A file inside the twelfth directory is still listed, so
    // lowering the limit below that breaks this test.
    fs::path twelve = dir.path();
    for (int i = 0; i < 12; ++i) twelve /= "d";
    write_file(twelve / "at12.txt", "x");
    fs::create_directories(dir.path() / "node_modules");
    write_file(dir.path() / "node_modules" / "hidden.js", "x");
    // Skipping by name is meant for directories, so a regular file called build has to appear.
    write_file(dir.path() / "build", "a file named build");
    // If the walk followed this link, at12.txt would turn up a second time under loop, at the same
    // depth.
    fs::create_directory_symlink(dir.path() / "d", dir.path() / "loop");

    auto r = fs_tree("n", dir.path().string());
    auto* tree = r.get_if<sm::FsTreeResult>();
    ASSERT_TRUE(tree) << error_of(r);
    EXPECT_TRUE(tree->truncated);
    std::vector<std::string> paths;
    for (const auto& f : tree->files) paths.push_back(fs::path(f.path).filename().string());
    // Compares the order as well as the names: the file in the root comes before the one further
    // down.
    EXPECT_EQ(paths, (std::vector<std::string>{"build", "at12.txt"}));
    EXPECT_EQ(error_of(fs_tree("n", "relative")), "path must be absolute");
    // A blank path is not absolute either, so this message shows that the blank check comes first.
    EXPECT_EQ(error_of(fs_tree("n", "  ")), "path is required");
    EXPECT_EQ(error_of(fs_tree("n", (dir.path() / "build").string())), "not a directory");
}

TEST(HostTree, StopsAtItsFileLimit) {
    test::TempDir dir;
    // Writes one file more than the limit. Counting from 10000 keeps the names equally long, so
    // their text order matches their numeric order.
    for (std::size_t i = 0; i < kTreeFileLimit + 1; ++i) write_file(dir.path() / ("f" + std::to_string(10000 + i)), "");
    auto reply = fs_tree("n", dir.path().string());
    auto* tree = reply.get_if<sm::FsTreeResult>();
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->files.size(), kTreeFileLimit);
    EXPECT_TRUE(tree->truncated);
    // The walk has to go by name for this to hold. With a limit of 5, the files would be f10000 to
    // f10005 and the last one listed f10004.
    EXPECT_EQ(fs::path(tree->files.back().path).filename(), "f" + std::to_string(10000 + kTreeFileLimit - 1));
}

// The steps build on each other: the file starts as "hello", is saved as "bye", and the chunk
// reads further down count on those three bytes.
TEST(HostFiles, ReadsAndSaves) {
    test::TempDir dir;
    const fs::path file = dir.path() / "notes.md";
    write_file(file, "hello");
    auto text = fs_read_text("n", file.string());
    ASSERT_TRUE(text.get_if<sm::FsTextContent>()) << error_of(text);
    EXPECT_EQ(text.get_if<sm::FsTextContent>()->sha256, sha256_hex("hello"));
    EXPECT_EQ(error_of(fs_read_text("n", dir.path().string())), "not a regular file");

    // The third value is the hash the caller believes the file has. On a mismatch the reply
    // carries the current hash and nothing is written; the next save, which expects the hash of
    // "hello", relies on that.
    auto conflict = fs_write_text("n", cm::FsWriteText{file.string(), "x", std::string("0000"), std::nullopt});
    ASSERT_TRUE(conflict.get_if<sm::FsWriteConflict>());
    EXPECT_EQ(conflict.get_if<sm::FsWriteConflict>()->current_sha256, sha256_hex("hello"));
    auto saved = fs_write_text("n", cm::FsWriteText{file.string(), "bye", sha256_hex("hello"), std::nullopt});
    ASSERT_TRUE(saved.get_if<sm::FsSaved>()) << error_of(saved);
    EXPECT_EQ(read_file(file), "bye");
    // A name as long as the file system takes: the temporary file beside it still fits.
    const fs::path longest = dir.path() / (std::string(252, 'n') + ".md");
    // 252 letters and ".md" make 255 bytes, the usual Linux limit for one name, so a temporary
    // name made by adding to this one would be too long. Without an expected hash the save creates
    // the missing file.
    auto long_saved = fs_write_text("n", cm::FsWriteText{longest.string(), "long", std::nullopt, std::nullopt});
    ASSERT_TRUE(long_saved.get_if<sm::FsSaved>()) << error_of(long_saved);
    EXPECT_EQ(read_file(longest), "long");
    EXPECT_EQ(error_of(fs_write_text("n", cm::FsWriteText{"/", "x", {}, {}})), "path has no parent directory");
    // A path ending in ".." has a parent but names no file, so it gets its own message, unlike "/"
    // above.
    EXPECT_EQ(error_of(fs_write_text("n", cm::FsWriteText{(dir.path() / "..").string(), "x", {}, {}})),
              "path has no file name");
    // The missing directory shows up when the temporary file is created, before the target is
    // touched, and so the message speaks of the temp file.
    EXPECT_EQ(error_of(fs_write_text("n", cm::FsWriteText{(dir.path() / "no" / "x").string(), "x", {}, {}})),
              "failed to write temp file: No such file or directory (os error 2)");

    // Files that report size 0 are still bounded by what is read.
    auto proc = fs_read_binary("n", "/proc/self/status");
    ASSERT_TRUE(proc.get_if<sm::FsBinaryContent>()) << error_of(proc);
    EXPECT_FALSE(proc.get_if<sm::FsBinaryContent>()->data.empty());

    // Asks for 10 bytes from offset 1 of "bye" and gets the 2 that remain, with eof set.
    auto chunk = fs_read_chunk("n", cm::FsReadChunk{"q", file.string(), 1, 10, std::nullopt});
    ASSERT_TRUE(chunk.get_if<sm::FsChunk>());
    EXPECT_TRUE(chunk.get_if<sm::FsChunk>()->eof);
    EXPECT_EQ(chunk.get_if<sm::FsChunk>()->data.size(), 2u);
    // Offsets at or past the end are an empty last chunk, not an error. The values are the exact
    // size, the largest signed 64-bit offset, the first that no longer fits a signed one, and the
    // largest unsigned, where adding the length would wrap.
    for (std::uint64_t offset : {std::uint64_t{3}, std::uint64_t{INT64_MAX}, std::uint64_t{1} << 63, UINT64_MAX}) {
        auto past = fs_read_chunk("n", cm::FsReadChunk{"q", file.string(), offset, 10, std::nullopt});
        ASSERT_TRUE(past.get_if<sm::FsChunk>()) << offset << ": " << error_of(past);
        EXPECT_TRUE(past.get_if<sm::FsChunk>()->eof) << offset;
        EXPECT_TRUE(past.get_if<sm::FsChunk>()->data.empty()) << offset;
    }
    EXPECT_EQ(error_of(fs_read_chunk("n", cm::FsReadChunk{"q", "rel", 0, 1, std::nullopt})), "path must be absolute");
}

// The calls share one directory and depend on their order: what one creates, a later one collides
// with, moves, copies or deletes.
TEST(HostFiles, EntryOperations) {
    test::TempDir dir;
    const auto p = [&](const char* name) { return (dir.path() / name).string(); };
    const std::string exists = "a file or directory with that name already exists";
    EXPECT_TRUE(fs_create_dir("n", cm::FsCreateDir{p("d"), "1", std::nullopt}).get_if<sm::FsActionResult>());
    // Missing parents are not created: x does not exist, so x/y fails.
    EXPECT_EQ(error_of(fs_create_dir("n", cm::FsCreateDir{p("x/y"), "2", std::nullopt})),
              "failed to create directory: No such file or directory (os error 2)");
    EXPECT_TRUE(fs_create_file("n", cm::FsCreateFile{p("d/f"), "3", std::nullopt}).get_if<sm::FsActionResult>());
    EXPECT_EQ(error_of(fs_create_file("n", cm::FsCreateFile{p("d"), "4", std::nullopt})), exists);
    EXPECT_TRUE(
        fs_upload("n", cm::FsUpload{p("up"), wire::Bytes{'a'}, "5", std::nullopt}).get_if<sm::FsActionResult>());
    // An upload does not overwrite. The byte 'a' from the first one is followed through the move
    // and the copy, and read back from c/moved.
    EXPECT_EQ(error_of(fs_upload("n", cm::FsUpload{p("up"), wire::Bytes{'b'}, "6", std::nullopt})), exists);
    EXPECT_EQ(error_of(fs_move("n", cm::FsMove{"/", p("r"), "7", std::nullopt})), "cannot move a filesystem root");
    EXPECT_EQ(error_of(fs_move("n", cm::FsMove{p("missing"), p("r"), "8", std::nullopt})), "source does not exist");
    // An existing directory as the target is a collision; the source is not moved into it.
    EXPECT_EQ(error_of(fs_move("n", cm::FsMove{p("up"), p("d"), "9", std::nullopt})), exists);
    EXPECT_TRUE(fs_move("n", cm::FsMove{p("up"), p("d/moved"), "10", std::nullopt}).get_if<sm::FsActionResult>());
    // Source and target are both wrong here, and the answer names the target, so that check comes
    // first.
    EXPECT_EQ(error_of(fs_copy("n", cm::FsCopy{p("missing"), p("d"), "11", std::nullopt})), exists);
    EXPECT_EQ(error_of(fs_copy("n", cm::FsCopy{p("missing"), p("c"), "12", std::nullopt})),
              "source unavailable: No such file or directory (os error 2)");
    EXPECT_TRUE(fs_copy("n", cm::FsCopy{p("d"), p("c"), "13", std::nullopt}).get_if<sm::FsActionResult>());
    EXPECT_EQ(read_file(dir.path() / "c" / "moved"), "a");
    fs::create_directory_symlink(dir.path() / "c", dir.path() / "link");
    // Deleting a symlink removes the link and leaves the directory it points to, which the next
    // line checks through its contents.
    EXPECT_TRUE(fs_delete("n", cm::FsDelete{p("link"), "14", std::nullopt}).get_if<sm::FsActionResult>());
    EXPECT_TRUE(fs::exists(dir.path() / "c" / "moved"));
    // The directory still holds files, so this covers deleting a whole tree.
    EXPECT_TRUE(fs_delete("n", cm::FsDelete{p("c"), "15", std::nullopt}).get_if<sm::FsActionResult>());
    EXPECT_FALSE(fs::exists(dir.path() / "c"));
    EXPECT_EQ(error_of(fs_delete("n", cm::FsDelete{"/", "16", std::nullopt})), "cannot delete a filesystem root");
    EXPECT_EQ(error_of(fs_delete("n", cm::FsDelete{"rel", "17", std::nullopt})), "path must be absolute");
}

}  // namespace
}  // namespace velk::host
