// The model's tools in a session's workspace: paths confined beneath it (".." and links that
// lead out refused), the permission modes, and commands that run in their own process group.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "daemon/agents/openrouter/workspace_files.hpp"
#include "daemon/agents/openrouter/workspace_tools.hpp"
#include "support/test_support.hpp"
#include "util/error.hpp"

namespace velk::agents::openrouter {
namespace {

namespace fs = std::filesystem;

// Goes through the tools' own parser, which turns text that is not JSON into a value, so malformed
// arguments can be tried on a tool as well.
json::Value args(const std::string& text) { return parse_tool_arguments(text); }

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The workspace is a subdirectory of the temporary directory, which leaves room beside it for a
// file that the tools must not reach.
class WorkspaceTools : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path() / "ws";
        fs::create_directories(root_ / "sub");
        outside_ = dir_.path() / "secret.txt";
        std::ofstream(outside_) << "top secret";
        std::ofstream(root_ / "sub" / "a.txt") << "inside";
        // Three links cover the cases: leak.txt leads to a file outside, up leads to the
        // workspace's own parent, and alias.txt stays inside. The target of alias.txt is relative
        // and resolves from the directory holding the link.
        fs::create_symlink(outside_, root_ / "leak.txt");
        fs::create_symlink(dir_.path(), root_ / "up");
        fs::create_symlink("sub/a.txt", root_ / "alias.txt");
        context_.workspace = root_;
    }
    // Runs without a cancel signal. The context is the fixture's member, so a test can change the
    // permission, environment or time limit between two calls.
    ToolResult call(const std::string& name, const std::string& arguments) {
        return run_tool_call(context_, name, args(arguments), nullptr);
    }

    test::TempDir dir_;
    fs::path root_, outside_;
    OpenRouterContext context_;
};

TEST(WorkspacePath, RelativePathsOnly) {
    // A backslash separates components just like a slash, which is why "a\..\b" is refused. Any
    // ".." is refused too, even in "sub/../a.txt", which would end up inside the workspace. "C:x"
    // and "\x" are refused as traversal, not as absolute paths.
    struct Case {
        std::string path;
        std::string error;  // empty: accepted
    } cases[] = {
        {"", ""},
        {".", ""},
        {"a/./b", ""},
        {"a\\b", ""},
        {"/etc/passwd", "absolute paths are not allowed"},
        {"C:\\x", "absolute paths are not allowed"},
        {"\\x", "path traversal is not allowed"},
        {"C:x", "path traversal is not allowed"},
        {"sub/../a.txt", "path traversal is not allowed"},
        {"..", "path traversal is not allowed"},
        {"a\\..\\b", "path traversal is not allowed"},
    };
    for (const auto& c : cases) {
        try {
            resolve_workspace_path(c.path);
            // Reached only when the path was accepted, so it fails for a case that expects an
            // error. In the handler below, a case expecting acceptance fails because the message
            // is not empty.
            EXPECT_EQ(c.error, "") << c.path;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.error) << c.path;
        }
    }
}

TEST_F(WorkspaceTools, FilesStayBeneathTheWorkspace) {
    auto listing = call("list_dir", R"({"path":"."})");
    EXPECT_TRUE(listing.success);
    // Names are sorted, and links appear under their own names, including those that may not be
    // followed.
    EXPECT_EQ(listing.output, "alias.txt\nleak.txt\nsub\nup");
    EXPECT_EQ(call("read_file", R"({"path":"alias.txt"})").output, "inside");

    // Links that lead out of the workspace are refused like "..".
    for (auto [name, arguments] :
         std::vector<std::pair<std::string, std::string>>{{"read_file", R"({"path":"leak.txt"})"},
                                                          {"read_file", R"({"path":"up/secret.txt"})"},
                                                          {"list_dir", R"({"path":"up"})"},
                                                          {"write_file", R"({"path":"leak.txt","content":"x"})"},
                                                          {"write_file", R"({"path":"up/new/file.txt","content":"x"})"},
                                                          {"read_file", R"({"path":"sub/../../secret.txt"})"}}) {
        auto r = call(name, arguments);
        EXPECT_FALSE(r.success) << arguments;
        EXPECT_EQ(r.output, "path traversal is not allowed") << arguments;
    }
    EXPECT_EQ(slurp(outside_), "top secret");
    // The path up/new/file.txt would have created this directory in the workspace's parent, so the
    // refusal has to come before any directories are made.
    EXPECT_FALSE(fs::exists(dir_.path() / "new"));

    auto wrote = call("write_file", R"({"path":"x/y/z.txt","content":"héllo"})");
    EXPECT_TRUE(wrote.success);
    // Bytes are counted, not characters: "h" is 1, "é" is 2 in UTF-8 and "llo" is 3, which makes
    // 6. The missing directories x and x/y are created on the way.
    EXPECT_EQ(wrote.output, "wrote 6 bytes");
    EXPECT_EQ(slurp(root_ / "x" / "y" / "z.txt"), "héllo");
    // Missing content counts as empty and still creates the file.
    EXPECT_EQ(call("write_file", R"({"path":"empty.txt"})").output, "wrote 0 bytes");

    // Neither 0xff nor 0xfe can occur in UTF-8, so the read fails and no altered text is returned.
    std::ofstream(root_ / "bad.bin") << std::string("\xff\xfe", 2);
    EXPECT_FALSE(call("read_file", R"({"path":"bad.bin"})").success);
    EXPECT_FALSE(call("list_dir", R"({"path":"sub/a.txt"})").success);
    auto raw = call("read_file", "not json");  // {"raw": ...}: the path counts as empty
    EXPECT_FALSE(raw.success);

    std::ofstream(root_ / "big.txt") << std::string(70000, 'a');
    // The limit of 65536 applies to the file's bytes and the marker comes on top: 4464 of the
    // 70000 are dropped and 15 characters added.
    EXPECT_EQ(call("read_file", R"({"path":"big.txt"})").output, std::string(65536, 'a') + "\n[...truncated]");
}

// Plan mode refuses writing; accept_edits allows it but still refuses commands and the team tool.
TEST_F(WorkspaceTools, PermissionModesLimitTheTools) {
    context_.permission = Permission::plan;
    EXPECT_EQ(call("write_file", R"({"path":"f","content":"x"})").output,
              "tool write_file is not allowed in this permission mode");
    context_.permission = Permission::accept_edits;
    EXPECT_EQ(call("run_command", R"({"command":"true"})").output,
              "tool run_command is not allowed in this permission mode");
    EXPECT_EQ(call("velk_team", R"({"arguments":"status"})").output,
              "tool velk_team is not allowed in this permission mode");
    // An empty tool name gets the same refusal, hence the two spaces in a row.
    EXPECT_EQ(call("", "{}").output, "tool  is not allowed in this permission mode");
    EXPECT_TRUE(call("write_file", R"({"path":"f","content":"x"})").success);
}

TEST_F(WorkspaceTools, CommandsRunInTheWorkspaceWithTheSessionEnvironment) {
    // The worker index is set under one prefix and read under the other, so the command must see
    // both. The API key is in the session's environment but must not reach the command.
    context_.env = {{"VELK_WORKER_INDEX", "3"}, {"OPENROUTER_API_KEY", "sk-secret"}};
    auto r = call("run_command", R"({"command":"pwd; echo $PELORA_WORKER_INDEX; echo key=$OPENROUTER_API_KEY"})");
    EXPECT_TRUE(r.success);
    // The path is made canonical because the temporary directory may itself be reached through a
    // link, while pwd reports the resolved one.
    EXPECT_EQ(r.output, fs::canonical(root_).string() + "\n3\nkey=\n");

    auto failed = call("run_command", R"({"command":"echo out; echo err >&2; exit 1"})");
    EXPECT_FALSE(failed.success);
    // Standard output comes first with its own newline, then a newline and the [stderr] heading,
    // which explains the blank line. With no standard output, the result begins with that newline.
    EXPECT_EQ(failed.output, "out\n\n[stderr]\nerr\n");
    EXPECT_EQ(call("run_command", R"({"command":"echo only >&2"})").output, "\n[stderr]\nonly\n");
}

TEST_F(WorkspaceTools, ATimeLimitOrACancelKillsTheWholeGroup) {
    context_.tool_time_limit = std::chrono::seconds(1);
    // A child that outlives its shell and keeps the output open: the group goes with the shell.
    auto r = call("run_command", R"({"command":"sleep 30 & echo $! > pid; wait"})");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.output, "command timed out after 1 s");
    pid_t child = std::stoi(slurp(root_ / "pid"));
    // Signal 0 only asks whether the process exists. A killed child still exists until it has been
    // reaped, so the check is repeated for up to ten seconds.
    EXPECT_TRUE(test::wait_until([&] { return ::kill(child, 0) != 0; }, std::chrono::seconds(10)));

    // Longer than the 30-second sleep, so a result of "command cancelled" can only come from the
    // signal.
    context_.tool_time_limit = std::chrono::seconds(60);
    CancelSignal cancel;
    std::thread firer([&] {
        // Waiting for the file means the cancel arrives while the command is running, not before
        // it starts. The wait is bounded, so the signal fires and the thread ends even if the file
        // never appears.
        test::wait_until([&] { return fs::exists(root_ / "started"); }, std::chrono::seconds(10));
        cancel.fire();
    });
    // Called directly, because the fixture's helper passes no cancel signal.
    auto cancelled = run_tool_call(context_, "run_command", args(R"({"command":"touch started; sleep 30"})"), &cancel);
    // The thread must be joined before it goes out of scope, or its destructor ends the program;
    // it also uses the cancel signal by reference.
    firer.join();
    EXPECT_FALSE(cancelled.success);
    EXPECT_EQ(cancelled.output, "command cancelled");
}

}  // namespace
}  // namespace velk::agents::openrouter
