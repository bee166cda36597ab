// The git runner: the process it starts (no terminal, both streams drained, a time limit that
// kills the whole group), the output summary and the relative-path rule.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "daemon/core/cluster_link.hpp"
#include "daemon/projects/git/git_actions.hpp"
#include "daemon/projects/git/git_process.hpp"
#include "daemon/projects/git/git_runner.hpp"
#include "daemon/projects/project_registry.hpp"
#include "platform/process.hpp"
#include "support/git_repo.hpp"
#include "support/single_reply.hpp"
#include "support/test_support.hpp"

namespace velk::projects::git {
namespace {

namespace fs = std::filesystem;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

// Wraps a script as a GitCommand, so that the tests of the process can choose its output, exit
// code and running time without git.
GitCommand shell(const std::string& script) {
    GitCommand c;
    c.program = "sh";
    c.args = {"-c", script};
    return c;
}

// The cat ends at once only if standard input is at its end; an open input would hold the script
// until the 30 s limit. The later terminal test writes no-tty and a line break, the 7 bytes added
// to stderr's 3000000.
TEST(GitProcess, DrainsBothStreamsAndGivesNoTerminalOrInput) {
    // Far more than a pipe holds, on both streams at once: a reader of one stream only would hang.
    auto out = spawn_git_output(shell("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; "
                                      "cat; test -t 0 || echo no-tty >&2; exit 3"),
                                30s);
    EXPECT_EQ(out.exit_code, 3);
    EXPECT_EQ(out.stdout_bytes.size(), 3000000u);
    EXPECT_EQ(out.stderr_text.size(), 3000000u + 7);
    EXPECT_EQ(out.stderr_text.substr(3000000), "no-tty\n");

    // Field 6 of /proc/PID/stat is the session id, and $$ is the shell's own pid even inside the
    // cut command. The two are equal only if the shell leads its session. Splitting at single
    // blanks works because the name sh holds none.
    auto env = shell("echo \"$LC_ALL $GIT_TERMINAL_PROMPT $EXTRA\"; cut -d' ' -f6 /proc/$$/stat; echo $$");
    env.env = {{"LC_ALL", "C"}, {"GIT_TERMINAL_PROMPT", "0"}, {"EXTRA", "x"}};
    auto e = spawn_git_output(env, 30s);
    std::istringstream lines(e.stdout_bytes);
    std::string vars, sid, pid;
    // The first line is read whole because its values are separated by blanks; the two numbers
    // after it can then be read by >>.
    std::getline(lines, vars);
    lines >> sid >> pid;
    EXPECT_EQ(vars, "C 0 x");
    EXPECT_EQ(sid, pid);  // a session (and process group) of its own
}

// The shell starts a sleep in the background, notes its pid and waits. Killing the shell alone
// would leave that sleep running, so its pid is what shows that the limit reached the whole group.
TEST(GitProcess, TimeLimitKillsTheWholeGroup) {
    test::TempDir dir;
    const auto pidfile = dir.path() / "child.pid";
    auto command = shell("sleep 60 & echo $! > '" + pidfile.string() + "'; wait");
    auto started = std::chrono::steady_clock::now();
    try {
        spawn_git_output(command, 500ms);
        FAIL() << "no time-out";
    } catch (const std::exception& e) {
        // The message counts whole seconds and cuts off the rest, so a limit of 500 ms reads as 0
        // s.
        EXPECT_EQ(std::string(e.what()), "git timed out after 0 s");
    }
    // Well under the 60 s of the sleep. The sleep inherits the output pipes, so a reader waiting
    // for their end would otherwise return only once it finished.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    pid_t child = std::stoi(test::read_file(pidfile));
    // Gone, or a zombie waiting for whoever inherited it.
    EXPECT_TRUE(test::wait_until([&] {
        auto stat = platform::read_proc_stat(static_cast<std::uint32_t>(child));
        return !stat || stat->state == 'Z';
    })) << "background child survived";
}

// A program that cannot be started must raise an error with the system's reason, and not look like
// a git that ran and exited with a failure.
TEST(GitProcess, UnstartableProgramIsAnError) {
    GitCommand missing;
    missing.program = "/nonexistent/git";
    try {
        spawn_git_output(missing, 5s);
        FAIL();
    } catch (const std::exception& e) {
        // A search by rfind from position 0 can match only at the start, so a result of 0 means
        // "begins with"; whatever follows the reason is left open.
        EXPECT_EQ(std::string(e.what()).rfind("failed to spawn git: No such file or directory", 0), 0u) << e.what();
    }
}

// A stream of nothing but blanks counts as empty: in the second case stdout has only blank lines,
// so the first line of stderr is taken, and in the third both are blank and the fallback stands.
// The chosen line is trimmed, of carriage returns and Unicode spaces too, and a byte that is not
// UTF-8 becomes the replacement character.
TEST(GitRunner, SummaryPicksTheFirstTextLine) {
    struct Case {
        std::string out, err, fallback, want;
    } cases[] = {
        {"one line\n", "", "Push complete", "one line"},
        {"\n  \n", "error: denied\nhint: a\nhint: b\n", "x", "error: denied"},
        {" \n", "\t", "Push complete", "Push complete"},
        {"", "", "git Push exited with code 1", "git Push exited with code 1"},
        {"\r\n   \r\nfirst\r\nsecond\r\n", "", "x", "first"},
        {"\xE2\x80\x83 spaced \xE2\x80\x83\n", "", "x", "spaced"},
        {"bad \xFF byte", "", "x", "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(git_output_summary(c.out, c.err, c.fallback), c.want) << c.out;
}

// The answer is empty when the path is accepted and a message when it is not. Any component that
// is exactly two dots is refused, even in a/.. which would not leave the root, while x..y is an
// ordinary name. The rule does not look at a leading dash or an empty path: both pass.
TEST(GitRunner, RelativePathRule) {
    for (std::string ok : {"a/./b", "dir\\file.txt", "", ".", "-rf", "a b/c", "x..y"})
        EXPECT_EQ(ensure_relative_inside_root(ok), std::nullopt) << ok;
    for (std::string bad : {"../x", "a/../../b", "/etc/passwd", "..", "a/.."})
        EXPECT_EQ(ensure_relative_inside_root(bad), "path escapes project root") << bad;
}

TEST(GitRunner, RunAsUserThatDoesNotExistStartsNothing) {
    EXPECT_THROW(
        {
            try {
                // Building the command is enough to fail: the account is looked up here, before
                // there is anything to spawn.
                build_git_command("/tmp", "no-such-user-velk", {"status"});
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()).rfind("failed to wrap git in run-as-user: ", 0), 0u) << e.what();
                // Thrown on so that EXPECT_THROW still sees it; the inner catch is there only to
                // read the message.
                throw;
            }
        },
        std::exception);
}

// The first three calls have both a bad argument and no project, and must report the argument.
// Only git_push, which has no argument to check, gets as far as the missing project.
TEST(GitActions, ChecksComeBeforeTheProjectAndGit) {
    const Uuid id = Uuid::parse("6f1c2a8e-0b7d-4c55-9a3e-2d4f8b1c7e90");
    std::optional<GitProjectContext> none;
    auto message = [](const auto& answer) {
        return test::single_reply(answer).template get_if<sm::GitActionError>()->message;
    };
    EXPECT_EQ(message(git_commit(id, none, " \n\t ")), "commit message cannot be empty");
    EXPECT_EQ(message(git_stage(id, none, {})), "no files selected");
    // One bad path refuses the whole list, though ok.txt before it is acceptable.
    EXPECT_EQ(message(git_unstage(id, none, {"ok.txt", "../x"})), "path escapes project root");
    EXPECT_EQ(message(git_push(id, none)), "project 6f1c2a8e-0b7d-4c55-9a3e-2d4f8b1c7e90 not found");
    // A project that is known but whose folder is gone: the folder is checked before git could
    // fail in it with a less clear message.
    GitProjectContext gone{"/nonexistent/velk-project", std::nullopt};
    EXPECT_EQ(message(git_pull(id, gone)), "working_dir does not exist: /nonexistent/velk-project");
}

TEST(GitActions, CommitKeepsInnerLineBreaksAndReportsGitsLine) {
    test::TempDir dir;
    const fs::path repo = dir.path() / "repo";
    test::init_repo(repo);
    test::commit_file(repo, "a.txt", "a\n", "first");
    test::write_file(repo / "a.txt", "changed\n");
    const Uuid id = Uuid::parse("6f1c2a8e-0b7d-4c55-9a3e-2d4f8b1c7e90");
    GitProjectContext ctx{repo.string(), std::nullopt};

    auto staged = git_stage(id, ctx, {"a.txt", "a.txt"});
    ASSERT_TRUE(staged.get_if<sm::GitActionResult>());
    // The count is of the paths as given, not of distinct files: a.txt twice makes 2.
    EXPECT_EQ(staged.get_if<sm::GitActionResult>()->message, "Staged 2 file(s)");
    // Blanks around the message are trimmed, but the empty line that parts subject from body must
    // survive.
    auto committed = git_commit(id, ctx, "  subject\n\nbody  \n");
    ASSERT_TRUE(committed.get_if<sm::GitActionResult>());
    EXPECT_EQ(committed.get_if<sm::GitActionResult>()->message.rfind("[main ", 0), 0u);
    // A raw commit object is its headers, an empty line and then the message, so the text after
    // the first double line break is the message as git stored it, with the final line break.
    EXPECT_EQ(test::git_in(repo, {"cat-file", "commit", "HEAD"})
                  .substr(test::git_in(repo, {"cat-file", "commit", "HEAD"}).find("\n\n") + 2),
              "subject\n\nbody\n");

    // Nothing to commit: git says why on stdout and exits 1.
    auto empty = git_commit(id, ctx, "again");
    ASSERT_TRUE(empty.get_if<sm::GitActionError>());
    // The summary is the first line with text, so the answer carries git's branch line and not the
    // later one saying there is nothing to commit.
    EXPECT_EQ(empty.get_if<sm::GitActionError>()->message, "On branch main");
    // No remote: pull fails with git's first line on stderr.
    auto pull = git_pull(id, ctx);
    ASSERT_TRUE(pull.get_if<sm::GitActionError>());
    EXPECT_EQ(pull.get_if<sm::GitActionError>()->action, wire::GitAction::Pull);
    EXPECT_NE(pull.get_if<sm::GitActionError>()->message.find("no tracking information"), std::string::npos)
        << pull.get_if<sm::GitActionError>()->message;
}

// A member of a cluster as far as the lookup cares: its own id.
class MemberLink final : public ClusterLink {
public:
    explicit MemberLink(Uuid id) : id_(id) {}
    bool is_clustered() const override { return true; }
    // The id that the lookup compares with the node named in each run_as_users entry.
    std::optional<Uuid> own_node_id() const override { return id_; }
    std::optional<Uuid> leader_id() const override { return id_; }
    std::vector<Uuid> connected_peers() const override { return {}; }
    boost::asio::awaitable<std::string> forward_request(Uuid, std::string, std::chrono::milliseconds) override {
        co_return std::string();
    }

private:
    Uuid id_;
};

// Three projects cover the choices: one with an entry for this node and a wildcard, one with the
// wildcard alone, one with the node's entry alone. With the member link the first gives alice,
// although the wildcard is there too.
TEST(GitRunner, RunAsUserIsTheNodesOwnEntryElseTheWildcard) {
    const Uuid node = Uuid::parse("11111111-2222-4333-8444-555555555555");
    wire::Project both, wildcard, node_only;
    both.id = Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
    both.working_dir = "/srv/both";
    both.run_as_users.push_back({node.to_string(), "alice"});
    both.run_as_users.push_back({"*", "bob"});
    wildcard.id = Uuid::parse("aaaaaaaa-0000-4000-8000-000000000002");
    wildcard.run_as_users.push_back({"*", "bob"});
    node_only.id = Uuid::parse("aaaaaaaa-0000-4000-8000-000000000003");
    node_only.run_as_users.push_back({node.to_string(), "alice"});
    ProjectRegistry registry;
    registry.restore({both, wildcard, node_only});
    MemberLink member(node);
    StandaloneClusterLink standalone;

    EXPECT_EQ(git_project_context(registry, &member, nullptr, both.id)->run_as_user, "alice");
    EXPECT_EQ(git_project_context(registry, &member, nullptr, both.id)->working_dir, "/srv/both");
    // Through the standalone link the node's entry does not match, so the same project falls back
    // to bob, and the one without a wildcard below has no user at all.
    EXPECT_EQ(git_project_context(registry, &standalone, nullptr, both.id)->run_as_user, "bob");
    EXPECT_EQ(git_project_context(registry, &member, nullptr, wildcard.id)->run_as_user, "bob");
    EXPECT_FALSE(git_project_context(registry, &standalone, nullptr, node_only.id)->run_as_user.has_value());
    // An unknown project gives no context, the value that the git actions answer with "not found".
    EXPECT_FALSE(git_project_context(registry, &member, nullptr, Uuid::parse("aaaaaaaa-0000-4000-8000-000000000009")));
}

// Whose repository git would use in a folder: the first `.git` on the way up decides, and the
// repository a `.git` file names; only another account's makes git run as that account.
TEST(GitRunner, RepositoryAccountIsTheOwnerOfTheRepositoryGitWouldUse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other accounts";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no account nobody";
    const uid_t nobody_uid = nobody->pw_uid;
    test::TempDir tmp;
    const fs::path deep = tmp.path() / "repo" / "src" / "deep";
    fs::create_directories(deep);
    // No value means that git needs no change of account; here there is no repository and the
    // folders are root's own.
    EXPECT_EQ(repository_account(deep.string()), std::nullopt);

    fs::create_directory(tmp.path() / "repo" / ".git");
    EXPECT_EQ(repository_account(deep.string()), std::nullopt);
    // Only the .git folder changes hands, two levels above the folder asked about, so the answer
    // below must come from the search upwards.
    ASSERT_EQ(::chown((tmp.path() / "repo" / ".git").c_str(), nobody_uid, nobody->pw_gid), 0);
    EXPECT_EQ(repository_account(deep.string()), "nobody");
    // A `.git` nearer the folder is the one git uses.
    fs::create_directory(tmp.path() / "repo" / "src" / ".git");
    EXPECT_EQ(repository_account(deep.string()), std::nullopt);

    // A `.git` file of root's leads to the repository it names.
    const fs::path linked = tmp.path() / "linked";
    fs::create_directories(linked);
    fs::create_directories(tmp.path() / "elsewhere" / "gitdir");
    // The path in the file is relative to the folder holding it: from linked it leads to
    // elsewhere/gitdir beside it.
    test::write_file(linked / ".git", "gitdir: ../elsewhere/gitdir\n");
    EXPECT_EQ(repository_account(linked.string()), std::nullopt);
    // The .git file stays root's and only its target changes hands, so the error below shows that
    // the link was followed. An owner without an account must stop git, not let it run as root.
    ASSERT_EQ(::chown((tmp.path() / "elsewhere" / "gitdir").c_str(), 54321, 54321), 0);
    try {
        (void)repository_account(linked.string());
        ADD_FAILURE() << "git would run in a repository of user id 54321";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "git was not run in " + linked.string() +
                                             ": it belongs to user id 54321, which is no account of this machine");
    }
    // The folder itself another account's: that account, whatever the repository.
    ASSERT_EQ(::chown(deep.c_str(), nobody_uid, nobody->pw_gid), 0);
    // The nearest .git, in src, is still root's, so this answer can come only from the owner of
    // the folder itself.
    EXPECT_EQ(repository_account(deep.string()), "nobody");
}

}  // namespace
}  // namespace velk::projects::git
