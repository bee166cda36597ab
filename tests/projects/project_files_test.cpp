// Reading and changing a project's files through the request handlers, against a real tree:
// limits at their exact bounds, digests, write conflicts, entry operations and links.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "daemon/host/file_io.hpp"
#include "daemon/projects/project_files.hpp"
#include "support/single_reply.hpp"
#include "support/test_support.hpp"
#include "util/sha256.hpp"

namespace velk::projects {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using test::read_file;
using test::write_file;

// Each test gets a fresh project with one file and one link that leads out of it; the file behind
// the link lets tests see whether anything outside was read or changed.
class ProjectFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path() / "proj";
        fs::create_directories(root / "src");
        fs::create_directories(dir.path() / "outside");
        write_file(dir.path() / "outside" / "secret.txt", "secret");
        fs::create_directory_symlink(dir.path() / "outside", root / "escape");
        write_file(root / "src" / "a.txt", "alpha");
    }
    // Takes a handler's answer or a bare message and gives the text of whichever of the three
    // error replies it holds. A success gives `<no error>`, so an unexpected one fails a
    // comparison with readable text instead of a null pointer.
    static std::string message_of(const auto& answer) {
        const wire::ServerMessage& m = test::single_reply(answer);
        if (auto* e = m.get_if<sm::ProjectFileError>()) return e->message;
        if (auto* e = m.get_if<sm::ProjectFsActionError>()) return e->message;
        if (auto* e = m.get_if<sm::ProjectFileChunkError>()) return e->message;
        return "<no error>";
    }
    test::TempDir dir;
    fs::path root;
    Uuid id = Uuid::new_v4();
};

TEST_F(ProjectFiles, TextReadsAtTheLimitAndRefusalsAboveIt) {
    write_file(root / "exact.txt", std::string(host::kTextLimit, 'x'));
    write_file(root / "over.txt", std::string(host::kTextLimit + 1, 'x'));
    auto ok = read_project_file(root.string(), cm::ReadProjectFile{id, "exact.txt"});
    ASSERT_TRUE(ok.get_if<sm::ProjectFileContent>()) << message_of(ok);
    EXPECT_EQ(ok.get_if<sm::ProjectFileContent>()->sha256, sha256_hex(std::string(host::kTextLimit, 'x')));
    auto over = read_project_file(root.string(), cm::ReadProjectFile{id, "over.txt"});
    EXPECT_EQ(message_of(over), "file too large (1048577 bytes; max 1048576)");

    std::string zero_early = "ab";
    zero_early += '\0';
    write_file(root / "bin", zero_early);
    // 0xE9 opens a three-byte UTF-8 sequence that has no continuation here. The file holds no zero
    // byte, so it passes the binary test and fails on its encoding.
    write_file(root / "latin1", "caf\xe9");
    write_file(root / "empty", "");
    EXPECT_EQ(message_of(read_project_file(root.string(), cm::ReadProjectFile{id, "bin"})), "binary file");
    EXPECT_EQ(message_of(read_project_file(root.string(), cm::ReadProjectFile{id, "latin1"})),
              "file is not valid UTF-8");
    EXPECT_EQ(message_of(read_project_file(root.string(), cm::ReadProjectFile{id, "src"})), "not a regular file");
    // An empty path names the project root, which is a directory.
    EXPECT_EQ(message_of(read_project_file(root.string(), cm::ReadProjectFile{id, ""})), "not a regular file");
    // Without a root the project counts as unknown, and the answer names its id rather than the
    // path.
    EXPECT_EQ(message_of(read_project_file(std::nullopt, cm::ReadProjectFile{id, "a"})),
              "project " + id.to_string() + " not found");
    auto empty = read_project_file(root.string(), cm::ReadProjectFile{id, "empty"});
    ASSERT_TRUE(empty.get_if<sm::ProjectFileContent>());
    EXPECT_EQ(empty.get_if<sm::ProjectFileContent>()->sha256, sha256_hex(""));
}

TEST_F(ProjectFiles, BinaryReadsTypeTheResolvedFile) {
    // The length is given because the third byte is zero; from the literal alone the string would
    // stop after two bytes.
    write_file(root / "photo.jpg", std::string("\xff\xd8\0\1", 4));
    fs::create_symlink("photo.jpg", root / "picture.png");
    auto r = read_project_file_binary(root.string(), cm::ReadProjectFileBinary{id, "picture.png"});
    auto* bin = r.get_if<sm::ProjectFileBinary>();
    ASSERT_TRUE(bin) << message_of(r);
    // Type and path both follow the link: `picture.png` leads to `photo.jpg`, so the `.png` in the
    // request does not decide the type.
    EXPECT_EQ(bin->mime, "image/jpeg");
    EXPECT_EQ(bin->path, "photo.jpg");
    EXPECT_EQ(bin->data.size(), 4u);
}

TEST_F(ProjectFiles, ChunksReportEofAndCapTheirLength) {
    write_file(root / "ten", "0123456789");
    // The file has 10 bytes. `eof` tells whether the chunk reaches the end, not whether it came
    // back short: 6 + 4 = 10 is the end although four bytes arrive, 5 + 4 = 9 is not, and a zero
    // length gives true only from offset 10 on.
    struct Case {
        std::uint64_t offset;
        std::uint32_t len;
        std::string data;
        bool eof;
    } cases[] = {{0, 4, "0123", false},
                 {6, 4, "6789", true},
                 {5, 4, "5678", false},
                 {0, 0, "", false},
                 {10, 0, "", true},
                 {50, 4, "", true},
                 // Past any offset a seek can take: still just the end.
                 {std::uint64_t{1} << 63, 4, "", true},
                 {UINT64_MAX, 4, "", true}};
    for (const auto& c : cases) {
        auto r = read_project_file_chunk(root.string(), cm::ReadProjectFileChunk{"r1", id, "ten", c.offset, c.len});
        auto* chunk = r.get_if<sm::ProjectFileChunk>();
        ASSERT_TRUE(chunk) << message_of(r);
        EXPECT_EQ(std::string(chunk->data.begin(), chunk->data.end()), c.data) << c.offset << "+" << c.len;
        // With UINT64_MAX and a length of 4, the 64-bit sum wraps to 3, which is below the size;
        // `eof` computed from that sum would come out false.
        EXPECT_EQ(chunk->eof, c.eof) << c.offset << "+" << c.len;
        EXPECT_EQ(chunk->total_size, 10u);
        EXPECT_EQ(chunk->request_id, "r1");
    }
    write_file(root / "big", std::string(host::kChunkLimit + 10, 'b'));
    // The largest 32-bit length is accepted and cut to the chunk limit; the ten bytes left over
    // need a second request.
    auto big = read_project_file_chunk(root.string(), cm::ReadProjectFileChunk{"r2", id, "big", 0, 4294967295u});
    EXPECT_EQ(big.get_if<sm::ProjectFileChunk>()->data.size(), host::kChunkLimit);
}

TEST_F(ProjectFiles, ListingSortsDirectoriesFirstAndHidesGit) {
    fs::create_directories(root / "lst" / "zeta");
    // `.git` is hidden by its exact name: `.gitignore` begins the same way and is still listed.
    fs::create_directories(root / "lst" / ".git");
    for (const char* f : {".gitignore", "B.txt", "a.txt"}) write_file(root / "lst" / f, "1");
    // A link to a directory is listed as a link and sorted with the files, not followed and
    // grouped with `zeta`.
    fs::create_directory_symlink(root / "src", root / "lst" / "link");
    auto r = list_project_files(root.string(), cm::ListProjectFiles{id, std::string("lst")});
    auto* list = r.get_if<sm::ProjectFileList>();
    ASSERT_TRUE(list) << message_of(r);
    EXPECT_EQ(list->path, "lst");
    std::vector<std::string> names;
    for (const auto& e : list->entries) names.push_back(e.path);
    // Names sort without regard to case: by byte value `B.txt` would come before `a.txt`, as 'B'
    // is 0x42 and 'a' 0x61.
    EXPECT_EQ(names, (std::vector<std::string>{"lst/zeta", "lst/.gitignore", "lst/a.txt", "lst/B.txt", "lst/link"}));
    EXPECT_EQ(list->entries.back().kind, wire::FsEntryKind::Symlink);
    auto file = list_project_files(root.string(), cm::ListProjectFiles{id, std::string("src/a.txt")});
    EXPECT_EQ(message_of(file), "not a directory");
    auto top = list_project_files(root.string(), cm::ListProjectFiles{id, std::nullopt});
    ASSERT_TRUE(top.get_if<sm::ProjectFileList>());
    EXPECT_EQ(top.get_if<sm::ProjectFileList>()->path, "");
}

TEST_F(ProjectFiles, SavesCheckTheBaseDigest) {
    const std::string current = sha256_hex("alpha");
    // The save names the digest it was based on. It does not match the file, so nothing is written
    // and the answer carries the current digest.
    auto stale = write_project_file(root.string(), cm::WriteProjectFile{id, "src/a.txt", "new", sha256_hex("other")});
    ASSERT_TRUE(stale.get_if<sm::ProjectFileWriteConflict>());
    EXPECT_EQ(stale.get_if<sm::ProjectFileWriteConflict>()->current_sha256, current);
    // Digests are compared as text in lower case, so the same digest in capitals is a conflict.
    std::string upper = current;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(write_project_file(root.string(), cm::WriteProjectFile{id, "src/a.txt", "new", upper})
                    .get_if<sm::ProjectFileWriteConflict>());
    // A base digest claims that a file was there, so for a missing one the save is a conflict
    // instead of a creation.
    auto missing = write_project_file(root.string(), cm::WriteProjectFile{id, "src/none.txt", "x", std::string()});
    ASSERT_TRUE(missing.get_if<sm::ProjectFileWriteConflict>());
    EXPECT_EQ(missing.get_if<sm::ProjectFileWriteConflict>()->current_sha256, "");
    EXPECT_EQ(read_file(root / "src" / "a.txt"), "alpha");

    fs::permissions(root / "src" / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
    auto ok = write_project_file(root.string(), cm::WriteProjectFile{id, "src/a.txt", "beta", current});
    ASSERT_TRUE(ok.get_if<sm::ProjectFileSaved>()) << message_of(ok);
    EXPECT_EQ(ok.get_if<sm::ProjectFileSaved>()->path, "src/a.txt");
    EXPECT_EQ(ok.get_if<sm::ProjectFileSaved>()->sha256, sha256_hex("beta"));
    EXPECT_EQ(read_file(root / "src" / "a.txt"), "beta");
    EXPECT_NE(fs::status(root / "src" / "a.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
    for (const auto& e : fs::directory_iterator(root / "src"))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();

    // With no base digest there is no conflict check, and a missing file is created. The content
    // limit equals the read limit, so text saved at the bound is not too large to read back.
    auto too_big =
        write_project_file(root.string(), cm::WriteProjectFile{id, "big", std::string(host::kTextLimit + 1, 'x'), {}});
    EXPECT_EQ(message_of(too_big), "content too large (1048577 bytes; max 1048576)");
    EXPECT_TRUE(
        write_project_file(root.string(), cm::WriteProjectFile{id, "big", std::string(host::kTextLimit, 'x'), {}})
            .get_if<sm::ProjectFileSaved>());
    EXPECT_EQ(message_of(write_project_file(root.string(), cm::WriteProjectFile{id, "nodir/x", "x", {}})),
              "parent directory not found: No such file or directory (os error 2)");
}

TEST_F(ProjectFiles, ASaveOverALinkReplacesTheLinkItself) {
    // The link's target lies outside the project, so writing through it would change a file there;
    // replacing the link keeps the change inside.
    fs::create_symlink(dir.path() / "outside" / "secret.txt", root / "leak");
    auto r = write_project_file(root.string(), cm::WriteProjectFile{id, "leak", "mine", {}});
    ASSERT_TRUE(r.get_if<sm::ProjectFileSaved>()) << message_of(r);
    EXPECT_FALSE(fs::is_symlink(root / "leak"));
    EXPECT_EQ(read_file(dir.path() / "outside" / "secret.txt"), "secret");
}

TEST_F(ProjectFiles, EscapesAreRefusedAndChangeNothing) {
    const std::string escape = "path escapes project root";
    EXPECT_EQ(message_of(read_project_file(root.string(), cm::ReadProjectFile{id, "escape/secret.txt"})), escape);
    // The `..` form and the link form reach the same outside file by different routes, by name and
    // through the file system, and get the same message.
    EXPECT_EQ(message_of(read_project_file(root.string(), cm::ReadProjectFile{id, "src/../../outside/secret.txt"})),
              escape);
    EXPECT_EQ(message_of(write_project_file(root.string(), cm::WriteProjectFile{id, "escape/secret.txt", "x", {}})),
              escape);
    EXPECT_EQ(message_of(delete_project_entry(root.string(), cm::DeleteProjectEntry{id, "escape/secret.txt", "d"})),
              escape);
    // Source and destination are both checked: here only the destination leads out.
    EXPECT_EQ(message_of(move_project_entry(root.string(), cm::MoveProjectEntry{id, "src/a.txt", "escape/a.txt", "m"})),
              escape);
    // The link itself sits in the project, but as a source it is judged by where it leads.
    EXPECT_EQ(message_of(copy_project_entry(root.string(), cm::CopyProjectEntry{id, "escape", "copied", "c"})), escape);
    EXPECT_EQ(message_of(create_project_file(root.string(), cm::CreateProjectFile{id, "../x", "c"})), escape);
    // Refusals must come before anything is changed, so both ends are checked for traces.
    EXPECT_EQ(read_file(dir.path() / "outside" / "secret.txt"), "secret");
    EXPECT_TRUE(fs::exists(root / "src" / "a.txt"));
    EXPECT_FALSE(fs::exists(root / "copied"));
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

TEST_F(ProjectFiles, EntryOperations) {
    // Uses EXPECT since ASSERT returns without a value and cannot stand in a lambda that returns a
    // string. On failure it gives an empty path, so the comparison around it fails too.
    auto ok = [&](const auto& answer) {
        const wire::ServerMessage& m = test::single_reply(answer);
        auto* r = m.get_if<sm::ProjectFsActionResult>();
        EXPECT_TRUE(r) << message_of(m);
        return r ? r->path : std::string();
    };
    EXPECT_EQ(ok(create_project_file(root.string(), cm::CreateProjectFile{id, "src/new.txt", "1"})), "src/new.txt");
    EXPECT_EQ(ok(create_project_directory(root.string(), cm::CreateProjectDirectory{id, "docs", "2"})), "docs");
    const std::string exists = "a file or directory with that name already exists";
    // A taken name is refused whatever holds it: a file cannot replace a directory, nor a
    // directory a file.
    EXPECT_EQ(message_of(create_project_file(root.string(), cm::CreateProjectFile{id, "docs", "3"})), exists);
    EXPECT_EQ(message_of(create_project_directory(root.string(), cm::CreateProjectDirectory{id, "src/new.txt", "4"})),
              exists);
    wire::Bytes data{'h', 'i'};
    EXPECT_EQ(ok(upload_project_file(root.string(), cm::UploadProjectFile{id, "docs/up.bin", data, "5"})),
              "docs/up.bin");
    // Unlike a save, an upload does not overwrite.
    EXPECT_EQ(message_of(upload_project_file(root.string(), cm::UploadProjectFile{id, "docs/up.bin", data, "6"})),
              exists);
    EXPECT_EQ(ok(move_project_entry(root.string(), cm::MoveProjectEntry{id, "docs", "src/docs", "7"})), "src/docs");
    EXPECT_EQ(read_file(root / "src" / "docs" / "up.bin"), "hi");
    EXPECT_EQ(ok(copy_project_entry(root.string(), cm::CopyProjectEntry{id, "src", "copy", "8"})), "copy");
    EXPECT_EQ(read_file(root / "copy" / "docs" / "up.bin"), "hi");
    // `src/docs` exists since the move above, so the parent check passes and it is the copy that
    // refuses; otherwise it would keep meeting its own output.
    EXPECT_EQ(message_of(copy_project_entry(root.string(), cm::CopyProjectEntry{id, "src", "src/docs/inner", "9"})),
              "copy failed: cannot copy a directory into itself");
    // An existing directory as the target is a clash, not a folder to move into as `mv` would.
    EXPECT_EQ(message_of(move_project_entry(root.string(), cm::MoveProjectEntry{id, "src/a.txt", "copy", "10"})),
              exists);
    // A dangling link still occupies its name. A check that follows links would find nothing there
    // and let the move replace it.
    fs::create_symlink("nowhere", root / "dangling");
    EXPECT_EQ(message_of(move_project_entry(root.string(), cm::MoveProjectEntry{id, "src/a.txt", "dangling", "11"})),
              exists);
    EXPECT_EQ(message_of(move_project_entry(root.string(), cm::MoveProjectEntry{id, ".", "x", "12"})),
              "cannot move the project root itself");
    EXPECT_EQ(message_of(copy_project_entry(root.string(), cm::CopyProjectEntry{id, "", "x", "13"})),
              "cannot copy the project root itself");
    EXPECT_EQ(message_of(delete_project_entry(root.string(), cm::DeleteProjectEntry{id, ".", "14"})),
              "cannot delete the project root");
    // Deleting a link to a directory removes the link, never what it points to.
    fs::create_directory_symlink(root / "copy", root / "copylink");
    EXPECT_EQ(ok(delete_project_entry(root.string(), cm::DeleteProjectEntry{id, "copylink", "15"})), "copylink");
    EXPECT_TRUE(fs::exists(root / "copy" / "docs" / "up.bin"));
    EXPECT_EQ(ok(delete_project_entry(root.string(), cm::DeleteProjectEntry{id, "copy", "16"})), "copy");
    EXPECT_FALSE(fs::exists(root / "copy"));
    // 25 * 1024 * 1024 is 26214400, and one byte more is refused.
    auto big = wire::Bytes(host::kBinaryLimit + 1, 'x');
    EXPECT_EQ(message_of(upload_project_file(root.string(), cm::UploadProjectFile{id, "big", big, "17"})),
              "file too large (26214401 bytes; max 26214400)");
}

}  // namespace
}  // namespace velk::projects
