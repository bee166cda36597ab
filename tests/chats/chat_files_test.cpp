// Workspace entries from other nodes never land outside the workspace; snapshots leave links and
// build folders out; reloaded transcripts are cut as clients expect; pasted file names are tamed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "daemon/chats/chat_lines.hpp"
#include "daemon/chats/chat_turns.hpp"
#include "daemon/chats/chat_workspace.hpp"
#include "support/test_support.hpp"

namespace velk::chats {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The text is copied byte for byte and `is_dir` is left at its default, so an entry counts as a
// file unless `dir_entry` made it.
wire::ChatWorkspaceEntry file_entry(const std::string& path, const std::string& text) {
    wire::ChatWorkspaceEntry e;
    e.path = path;
    e.content.assign(text.begin(), text.end());
    return e;
}

wire::ChatWorkspaceEntry dir_entry(const std::string& path) {
    wire::ChatWorkspaceEntry e;
    e.path = path;
    e.is_dir = true;
    return e;
}

// A file that cannot be opened reads as an empty string, so comparing the result with a non-empty
// text also proves that the file is there.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The workspace is a subfolder of the temporary folder, so a path that climbs out of it would land
// where the test can look. Two links are planted: one to a folder, met in the middle of a path,
// and one to a file, met at its end.
TEST(ChatWorkspaceEntries, UnsafePathsAndLinksAreRefused) {
    TempDir dir;
    const auto root = dir.path() / "ws";
    fs::create_directories(root);
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", root / "linked");
    std::ofstream(dir.path() / "target.txt") << "keep";
    fs::create_symlink(dir.path() / "target.txt", root / "file-link");
    struct Case {
        std::string path;
        // A part of the expected message, looked for with `find`, so the wording around it may
        // differ.
        std::string error;
    } cases[] = {
        {"../x", "is unsafe"},
        {"/x", "is unsafe"},
        {"./x", "is unsafe"},
        {"a/../../x", "is unsafe"},
        {"", "workspace entry path is empty"},
        {"linked/x", "crosses symlink"},
        {"file-link", "targets symlink"},
    };
    for (const auto& c : cases) {
        try {
            // The old list is empty, so nothing is due for removal and the outcome hangs on the
            // one new entry. Reaching the next line means that no exception came; the failure is
            // recorded and the loop goes on to the remaining paths.
            materialize_workspace_entries(root.string(), {}, {file_entry(c.path, "evil")});
            ADD_FAILURE() << c.path << " was accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.path << ": " << e.what();
        }
    }
    // Both "../x" and "a/../../x" would resolve to this `x` beside the workspace, and "linked/x"
    // to the one in `elsewhere`. Writing through "file-link" would have replaced "keep".
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "x"));
    EXPECT_EQ(read_file(dir.path() / "target.txt"), "keep");
}

// The call takes the list written last time and the new one. What stands in the old list but not
// in the new is removed, and a file in neither, such as mine.txt, is nobody's to remove.
TEST(ChatWorkspaceEntries, ANewerListReplacesTheOldOneAndLeavesUnknownFiles) {
    TempDir dir;
    const auto root = dir.path() / "ws";
    const std::vector<wire::ChatWorkspaceEntry> first = {dir_entry("a"), dir_entry("a/b"), file_entry("a/b/c.txt", "c"),
                                                         file_entry("keep.md", "v1")};
    // The workspace folder does not exist yet here, so this first call has to make it as well.
    materialize_workspace_entries(root.string(), {}, first);
    EXPECT_EQ(read_file(root / "a" / "b" / "c.txt"), "c");
    std::ofstream(root / "mine.txt") << "local only";
    // Passing `first` as the old list is what lets `a`, `a/b` and `a/b/c.txt` go: with an empty
    // list they would look like local files. keep.md is in both lists and only changes its
    // content.
    materialize_workspace_entries(root.string(), first, {file_entry("keep.md", "v2")});
    EXPECT_FALSE(fs::exists(root / "a"));
    EXPECT_EQ(read_file(root / "keep.md"), "v2");
    EXPECT_EQ(read_file(root / "mine.txt"), "local only");
}

TEST(ChatWorkspaceEntries, AWorkspaceInAHomeIsReachedWithoutTheHomesLinks) {
    TempDir dir;
    const auto home = dir.path() / "home";
    const auto elsewhere = dir.path() / "elsewhere";
    fs::create_directories(home);
    fs::create_directories(elsewhere);
    // The account replaced its chats folder, or the workspace itself, by a link.
    fs::create_directory_symlink(elsewhere, home / "velk-chats");
    // The home comes with the user and group ids of the test process itself. Given this argument,
    // the path from the home down to the workspace is checked for links too, not just the entries
    // inside it.
    const WorkspaceHome in_home{home, {::geteuid(), ::getegid()}};
    try {
        materialize_workspace_entries((home / "velk-chats" / "ws").string(), {}, {file_entry("a.md", "x")}, in_home);
        ADD_FAILURE() << "wrote through a linked folder";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("a symbolic link on the path was not followed"), std::string::npos)
            << e.what();
    }
    // `fs::remove` takes away the link itself and not the folder it leads to, so `elsewhere` is
    // still there for the second attempt. Now the chats folder is a real one and the link is the
    // last part of the path, the workspace itself.
    fs::remove(home / "velk-chats");
    fs::create_directories(home / "velk-chats");
    fs::create_directory_symlink(elsewhere, home / "velk-chats" / "ws");
    EXPECT_THROW(
        materialize_workspace_entries((home / "velk-chats" / "ws").string(), {}, {file_entry("a.md", "x")}, in_home),
        std::exception);
    // Checked once after both attempts: neither may have left a file, or even a folder, behind the
    // links.
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // A missing workspace is made there.
    materialize_workspace_entries((home / "velk-chats" / "other").string(), {}, {file_entry("a.md", "x")}, in_home);
    EXPECT_EQ(read_file(home / "velk-chats" / "other" / "a.md"), "x");
}

// A copy mostly repeats the workspace held here: a file that holds its content already is left
// as it is, not written (and synced) again.
TEST(ChatWorkspaceEntries, AFileThatHoldsItsContentAlreadyIsNotWrittenAgain) {
    TempDir dir;
    const auto root = dir.path() / "ws";
    const std::vector<wire::ChatWorkspaceEntry> first = {dir_entry("a"), file_entry("a/same.md", "same"),
                                                         file_entry("changed.md", "v1")};
    materialize_workspace_entries(root.string(), {}, first);
    // The inode number tells whether a path still names the same file on disk, which the content
    // alone could not show. `lstat` looks at the path itself and not through a link; a missing
    // file gives 0.
    auto inode = [](const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto same = inode(root / "a" / "same.md");
    const auto changed = inode(root / "changed.md");
    const std::vector<wire::ChatWorkspaceEntry> second = {dir_entry("a"), file_entry("a/same.md", "same"),
                                                          file_entry("changed.md", "v2"), file_entry("new.md", "n")};
    materialize_workspace_entries(root.string(), first, second);
    // same.md keeps its inode because nothing was written for it. changed.md gets another one, as
    // its new content arrives as a new file put in place of the old.
    EXPECT_EQ(inode(root / "a" / "same.md"), same);
    EXPECT_NE(inode(root / "changed.md"), changed);
    EXPECT_EQ(read_file(root / "changed.md"), "v2");
    EXPECT_EQ(read_file(root / "new.md"), "n");
    // A file changed here since, even to one of the same length, is written again.
    std::ofstream(root / "a" / "same.md") << "edit";
    // Old and new list are the same here, so comparing the lists would find nothing to do. "edit"
    // and "same" are both four bytes long, so comparing sizes would not either: only the content
    // on disk shows the difference.
    materialize_workspace_entries(root.string(), second, second);
    EXPECT_EQ(read_file(root / "a" / "same.md"), "same");
}

// An entry that changed between file and folder is removed before the new one is written.
TEST(ChatWorkspaceEntries, AFolderThatBecameAFileIsReplaced) {
    // Both directions are covered in one step: `docs` goes from folder to file, and `tool` from
    // file to folder. docs/x.md is missing from the second list and has to go first, since a
    // folder that still holds something cannot give way to a file.
    TempDir dir;
    const auto root = dir.path() / "ws";
    const std::vector<wire::ChatWorkspaceEntry> first = {file_entry("a.txt", "1"), dir_entry("docs"),
                                                         file_entry("docs/x.md", "x"), file_entry("tool", "t")};
    materialize_workspace_entries(root.string(), {}, first);
    const std::vector<wire::ChatWorkspaceEntry> second = {file_entry("a.txt", "2"), file_entry("docs", "now a file"),
                                                          dir_entry("tool")};
    materialize_workspace_entries(root.string(), first, second);
    EXPECT_EQ(read_file(root / "a.txt"), "2");
    EXPECT_EQ(read_file(root / "docs"), "now a file");
    EXPECT_TRUE(fs::is_directory(root / "tool"));
}

// The link `up` points at the folder that holds the workspace, so following it would lead back
// into the workspace again and again. node_modules is left out together with all it holds.
TEST(ChatWorkspaceEntries, SnapshotsLeaveLinksAndBuildFoldersOut) {
    TempDir dir;
    const auto root = dir.path() / "ws";
    fs::create_directories(root / "src");
    fs::create_directories(root / "node_modules" / "pkg");
    std::ofstream(root / "src" / "b.txt") << "b";
    std::ofstream(root / "a.txt") << "a";
    std::ofstream(root / "node_modules" / "pkg" / "index.js") << "x";
    fs::create_symlink(dir.path(), root / "up");
    auto entries = collect_chat_workspace_entries(root.string());
    std::vector<std::string> paths;
    for (const auto& e : entries) paths.push_back(e.path);
    // The order counts as well as the content: paths come sorted, and a folder stands before what
    // lies in it, so a reader of the list can make `src` before it writes src/b.txt.
    EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "src", "src/b.txt"}));
    // The title is split into two literals because a hex escape takes in every hex digit after it,
    // and the "be" of "ber" would be read as part of `\x9C`. In the slug, the colon, the space and
    // the two bytes of the letter become one dash, and the closing "!" leaves none at the end.
    EXPECT_EQ(workspace_dir_slug("Q3 plan: \xC3\x9C"
                                 "ber review!"),
              "q3-plan-ber-review");
}

// A tool result may hold 8192 bytes. The one of 8193 keeps its first 8192 and gets a note that 1
// was cut; the one of exactly 8192 comes back unchanged.
TEST(ChatTranscriptReload, LongToolResultsAreCutAndOldDeltasDropped) {
    const std::string long_text(8193, 'a');
    const std::string user =
        R"({"type":"user","message":{"content":[{"type":"tool_result","content":")" + long_text + R"("}]}})";
    const std::string exact = R"({"type":"user","message":{"content":[{"type":"tool_result","content":")" +
                              std::string(8192, 'b') + R"("}]}})";
    const std::vector<std::string> lines = {
        R"({"type":"stream_event","n":1})", user,      exact, R"({"type":"result"})",
        R"({"type":"stream_event","n":2})", "not json"};
    auto out = trim_transcript_for_reload(lines);
    // Six lines go in and five come out. The stream event before the "result" line is dropped, as
    // its reply has ended; the one after it belongs to a reply still open and stays. The line that
    // is not JSON is passed on too.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_NE(out[0].find(std::string(8192, 'a') +
                          "\\n\\n[Velk trimmed 1 more characters of this tool result when reloading the chat]"),
              std::string::npos);
    // The note alone would not prove a cut, so this makes sure that the full run of 8193 letters
    // is gone.
    EXPECT_EQ(out[0].find(std::string(8193, 'a')), std::string::npos);
    EXPECT_EQ(out[1], exact);
    EXPECT_EQ(out[3], R"({"type":"stream_event","n":2})");

    // Only the newest lines that fit in 2 MiB come back.
    const std::string mib(1024 * 1024, 'x');
    // Two lines of 1 MiB fill the 2 MiB exactly and still fit; the third is left out. A single
    // line over the limit is dropped whole, not cut, so the result can be empty though the
    // transcript was not.
    EXPECT_EQ(trim_transcript_for_reload({mib, mib, mib}).size(), 2u);
    EXPECT_TRUE(trim_transcript_for_reload({std::string(3 * 1024 * 1024, 'x')}).empty());
}

// An interrupted reply is closed in the provider's own form: a "result" line marked as an error
// for Claude, a "turn.failed" line with the message nested in `error` for Codex. The texts are
// compared whole, so the order of the keys matters too.
TEST(ChatTranscriptLines, RepliesInProgressAndTheirClosingLines) {
    const auto claude = wire::AgentProvider::Claude;
    EXPECT_EQ(build_turn_interrupted_line(claude, "The response was stopped."),
              R"({"is_error":true,"result":"The response was stopped.","subtype":"interrupted","type":"result"})");
    EXPECT_EQ(build_turn_interrupted_line(wire::AgentProvider::Codex, "m"),
              R"({"error":{"message":"m"},"type":"turn.failed"})");
    // The newest line that says something about the reply decides, and "noise" after it is passed
    // over. Here the question follows the result, so a reply is awaited; in the next check the
    // order is reversed, and an empty transcript awaits nothing.
    EXPECT_TRUE(chat_reply_in_progress(claude, {R"({"type":"result"})", R"({"type":"velk_user"})", "noise"}));
    EXPECT_FALSE(chat_reply_in_progress(claude, {R"({"type":"velk_user"})", R"({"type":"result"})"}));
    EXPECT_FALSE(chat_reply_in_progress(claude, {}));
}

// The folder part of a name is dropped and the space becomes an underscore. A name of dots alone
// leaves nothing usable and falls back to "attachment". The accented letter is two bytes in UTF-8
// but gives a single underscore.
TEST(PastedFiles, NamesAreTamedAndNeverReplaceAFile) {
    EXPECT_EQ(safe_file_name("../evil name.md"), "evil_name.md");
    EXPECT_EQ(safe_file_name("..."), "attachment");
    EXPECT_EQ(safe_file_name("r\xC3\xA9sum\xC3\xA9.pdf"), "r_sum_.pdf");
    TempDir dir;
    const auto id = Uuid::new_v4();
    wire::ChatFileUpload f{"a.txt", {'1'}};
    // The same upload is passed twice in one call. The second gets "-2" before its extension
    // instead of replacing the first, and the paths handed back are relative to the workspace.
    auto first = write_pasted_files(dir.path().string(), id, {f, f});
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].name, "a.txt");
    EXPECT_EQ(first[1].name, "a-2.txt");
    EXPECT_EQ(first[1].path, "attachments/chats/" + id.to_string() + "/a-2.txt");
}

// A link on the way to a chat's attachment folder is never followed; one that leads out of the
// workspace is refused in those words, and nothing is written anywhere.
TEST(PastedFiles, ALinkOnTheWayIsRefusedAndOneLeadingOutSaysSo) {
    const auto id = Uuid::new_v4();
    const std::string outside = "chat attachment directory resolves outside the chat workspace";
    // `leads_out` picks the expected message. A target outside counts as leading out even when it
    // does not exist, as with "@/missing". A link that stays inside the workspace is refused as
    // well, but with the words for a link that was not followed.
    const struct {
        std::string link;    // below the workspace
        std::string target;  // "@" stands for the outside folder, "ws" for the workspace
        bool leads_out;
    } cases[] = {
        {"attachments", "@", true},
        {"attachments", "@/missing", true},
        {"attachments", "../../elsewhere", true},
        {"attachments/chats", "@", true},
        {"attachments/chats/" + id.to_string(), "@", true},
        {"attachments", "ws/kept", false},
        {"attachments", "kept", false},
        {"attachments/chats", "../kept", false},
    };
    // A new temporary folder for each case keeps one case's link out of the next one's way; just
    // the chat id is shared, since the table's paths are built with it.
    for (const auto& c : cases) {
        TempDir dir;
        const auto ws = dir.path() / "ws";
        const auto far = dir.path() / "outside";
        fs::create_directories(ws / "kept");
        fs::create_directories(far);
        // The link may sit several levels down: for "attachments/chats/<id>" the folders above it
        // must be real ones, so that the link under test is the only one on the way.
        fs::create_directories((ws / c.link).parent_path());
        std::string target = c.target;
        // "@/missing" becomes the outside folder's path plus "/missing", and "ws/kept" an absolute
        // path into the workspace. "kept" and "../kept" stay relative and are resolved from the
        // folder that holds the link, so both end at the workspace's `kept`.
        if (target.starts_with("@")) target = far.string() + target.substr(1);
        if (target.starts_with("ws/")) target = (ws / target.substr(3)).string();
        fs::create_symlink(target, ws / c.link);
        // Stays empty if the call goes through, which matches neither expected message, so an
        // accepted link fails the case without a check of its own.
        std::string message;
        try {
            write_pasted_files(ws.string(), id, {wire::ChatFileUpload{"a.txt", {'1'}}});
        } catch (const std::exception& e) {
            message = e.what();
        }
        // The message names the resolved workspace path, hence `canonical`: the temporary folder
        // may itself be reached through a link on some systems.
        EXPECT_EQ(message, c.leads_out ? outside
                                       : "failed to create chat attachment directory " +
                                             (fs::canonical(ws) / "attachments" / "chats" / id.to_string()).string() +
                                             ": a symbolic link on the path was not followed")
            << c.link << " -> " << c.target;
        EXPECT_TRUE(fs::is_empty(far)) << c.link << " -> " << c.target;
        EXPECT_TRUE(fs::is_empty(ws / "kept")) << c.link << " -> " << c.target;
    }
}

}  // namespace
}  // namespace velk::chats
