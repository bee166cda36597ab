// The operator's projects in folders another local account owns, with the daemon running as
// root: git works there as that account (whatever root's git would trust), and a folder is known
// by who owns it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <sstream>

#include "daemon/db/connection.hpp"
#include "e2e/other_account_fixture.hpp"
#include "support/git_repo.hpp"

namespace velk::test::account_projects {
namespace {

using namespace accounts;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

uid_t owner_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
}

// The account's repository runs a program of its own at every status (core.fsmonitor), which
// notes who ran it. Root's git trusts every repository: run as root, that program would be root's.
TEST_F(OtherAccount, ProjectGitRunsAsTheAccountThatOwnsTheRepository) {
    const fs::path repo = home_ / "repo";
    const fs::path marker = home_ / "ran-as";
    const fs::path monitor = home_ / "monitor.sh";
    as_account("printf '#!/bin/sh\\nid -u >> " + marker.string() + "\\n' > " + monitor.string() + " && chmod +x " +
               monitor.string() + " && git init -q -b main " + repo.string() + " && cd " + repo.string() +
               " && git config user.name them && git config user.email them@example.invalid && echo a > a.txt &&"
               " git add a.txt && git commit -q -m base && git config core.fsmonitor " +
               monitor.string() + " && echo b > b.txt");
    // Nothing but whom the daemon runs git as keeps that program from running as root here.
    ASSERT_TRUE(root_git_trusts(repo)) << "root's git refuses the repository: the case is not shown";
    const Uuid id = create_project(repo);
    ASSERT_FALSE(id.is_nil());

    auto status = ask(cm::GitStatus{id}, {K::GitStatusResult, K::GitError});
    ASSERT_TRUE(status.get_if<sm::GitStatusResult>()) << error_text(status);
    EXPECT_TRUE(status.get_if<sm::GitStatusResult>()->is_repo);
    EXPECT_EQ(status.get_if<sm::GitStatusResult>()->untracked, std::vector<std::string>{"b.txt"});
    ASSERT_TRUE(fs::exists(marker)) << "the repository's monitor did not run";
    EXPECT_EQ(owner_of(marker), account_->uid());

    // The operator's actions change the account's repository as the account would.
    auto staged = ask(cm::GitStage{id, {"b.txt"}}, {K::GitActionResult, K::GitActionError});
    EXPECT_TRUE(staged.get_if<sm::GitActionResult>()) << error_text(staged);
    auto committed = ask(cm::GitCommit{id, "from the operator"}, {K::GitActionResult, K::GitActionError});
    EXPECT_TRUE(committed.get_if<sm::GitActionResult>()) << error_text(committed);
    EXPECT_EQ(owner_of(repo / ".git" / "index"), account_->uid());
    auto made = ask(cm::CreateWorktree{id, "side", std::string("HEAD")}, {K::WorktreeCreated, K::WorktreeError});
    ASSERT_TRUE(made.get_if<sm::WorktreeCreated>()) << error_text(made);
    EXPECT_EQ(owner_of(repo / "worktrees" / "side"), account_->uid());
    auto listed = ask(cm::ListWorktrees{id}, {K::WorktreeList, K::WorktreeError});
    ASSERT_TRUE(listed.get_if<sm::WorktreeList>()) << error_text(listed);
    EXPECT_EQ(listed.get_if<sm::WorktreeList>()->worktrees.size(), 1u);

    // Every run of it, never one as root.
    std::istringstream runs(read_file(marker));
    for (std::string line; std::getline(runs, line);) EXPECT_EQ(line, std::to_string(account_->uid()));
}

// Root's repository holds a folder of the account's whose `.git` names a repository of the
// account's own, which runs programs of the account's as git looks at it (core.fsmonitor, a clean
// filter). Once the operator stages the folder it is a submodule, and git looks into a
// submodule's work tree with no question of whose it is, whatever safe.directory says: none of the
// account's programs may run as root, while the operator's view and actions go on working.
TEST_F(OtherAccount, RootsProjectGitRunsNoProgramOfAnotherAccountsFolder) {
    write_file(dir.path() / "root-gitconfig", "");  // root trusts no other account's repository
    const fs::path project = dir.path() / "shared";
    fs::create_directories(project);
    init_repo(project);
    commit_file(project, "README", "root's\n", "base");
    const fs::path theirs = project / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), account_->uid(), account_->gid()), 0);
    const fs::path marker = home_ / "ran-as";
    const fs::path monitor = home_ / "monitor.sh";
    const std::string commit = "git -c user.name=them -c user.email=them@example.invalid commit -q";
    as_account("printf '#!/bin/sh\\nid -u >> " + marker.string() + "\\n' > " + monitor.string() + " && chmod 755 " +
               monitor.string() + " && git init -q -b main --separate-git-dir " + (home_ / "store.git").string() + " " +
               theirs.string() + " && cd " + theirs.string() +
               " && echo x > x.txt && echo 'x.txt filter=mark' >"
               " .gitattributes && git add x.txt .gitattributes && " +
               commit + " -m x && git config core.fsmonitor " + monitor.string() +
               " && git config filter.mark.clean \"" + monitor.string() + " && cat\" && echo y > x.txt");
    ASSERT_TRUE(fs::is_regular_file(theirs / ".git"));
    // What ran as root: every line of the marker that is not the account's.
    const auto ran_as_root = [&] {
        std::string root_runs;
        std::istringstream runs(fs::exists(marker) ? read_file(marker) : "");
        for (std::string line; std::getline(runs, line);)
            if (line != std::to_string(account_->uid())) root_runs += line + "\n";
        return root_runs;
    };
    const Uuid id = create_project(project);
    ASSERT_FALSE(id.is_nil());
    const auto status_of = [&] {
        auto status = ask(cm::GitStatus{id}, {K::GitStatusResult, K::GitError});
        EXPECT_TRUE(status.get_if<sm::GitStatusResult>()) << error_text(status);
        return status.get_if<sm::GitStatusResult>() ? *status.get_if<sm::GitStatusResult>() : sm::GitStatusResult{};
    };
    const auto staged_now = [&] {
        std::string staged;
        for (const auto& change : status_of().staged) staged += change.status + ":" + change.path + " ";
        return staged;
    };
    const auto stage = [&](const std::string& path) {
        auto staged = ask(cm::GitStage{id, {path}}, {K::GitActionResult, K::GitActionError});
        EXPECT_TRUE(staged.get_if<sm::GitActionResult>()) << path << ": " << error_text(staged);
    };

    EXPECT_EQ(status_of().untracked, std::vector<std::string>{"theirs/"});
    stage("theirs");
    // The operator's view still shows the folder, staged as a submodule, and its diffs.
    EXPECT_EQ(staged_now(), "A:theirs ");
    for (bool cached : {false, true}) {
        auto diff = ask(cm::GitDiff{id, "theirs", cached}, {K::GitDiffResult, K::GitError});
        EXPECT_TRUE(diff.get_if<sm::GitDiffResult>()) << error_text(diff);
    }
    auto committed = ask(cm::GitCommit{id, "theirs as a submodule"}, {K::GitActionResult, K::GitActionError});
    EXPECT_TRUE(committed.get_if<sm::GitActionResult>()) << error_text(committed);

    // Staging everything passes the folder (git would look into it, its commit being the same).
    write_file(project / "README", "root's, changed\n");
    stage(".");
    EXPECT_EQ(staged_now(), "M:README ");
    auto unstaged = ask(cm::GitUnstage{id, {"README"}}, {K::GitActionResult, K::GitActionError});
    EXPECT_TRUE(unstaged.get_if<sm::GitActionResult>()) << error_text(unstaged);

    // The account moves its repository on; staging the folder, alone or with the rest, takes its
    // new commit.
    as_account("cd " + theirs.string() + " && " + commit + " -am y && echo z > x.txt");
    stage("theirs");
    EXPECT_EQ(staged_now(), "M:theirs ");
    unstaged = ask(cm::GitUnstage{id, {"theirs"}}, {K::GitActionResult, K::GitActionError});
    EXPECT_TRUE(unstaged.get_if<sm::GitActionResult>()) << error_text(unstaged);
    EXPECT_EQ(staged_now(), "");
    stage(".");
    EXPECT_EQ(staged_now(), "M:README M:theirs ");
    auto made = ask(cm::CreateWorktree{id, "side", std::string("HEAD")}, {K::WorktreeCreated, K::WorktreeError});
    EXPECT_TRUE(made.get_if<sm::WorktreeCreated>()) << error_text(made);
    auto listed = ask(cm::ListWorktrees{id}, {K::WorktreeList, K::WorktreeError});
    EXPECT_TRUE(listed.get_if<sm::WorktreeList>()) << error_text(listed);

    EXPECT_EQ(ran_as_root(), "") << "the account's programs ran as these users";
}

cm::WriteProjectFile overwrite_in(const Uuid& project) { return {project, "secret", "overwritten", std::nullopt}; }

// A fresh clone is a new directory (on many file systems a new inode) in the project's place, made
// by the account the project's folder belongs to: it is the project's folder, every time.
TEST_F(OtherAccount, AProjectFolderClonedAgainByItsAccountIsServedEveryTime) {
    const fs::path source = home_ / "source";
    const fs::path project = home_ / "p";
    as_account("git init -q -b main " + source.string() + " && cd " + source.string() +
               " && echo v1 > README && git add README && git -c user.name=them -c user.email=them@example.invalid "
               "commit -q -m one && git clone -q " +
               source.string() + " " + project.string());
    const Uuid id = create_project(project);
    ASSERT_FALSE(id.is_nil());
    for (int round = 0; round < 10; ++round) {
        as_account("rm -rf " + project.string() + " && git clone -q " + source.string() + " " + project.string());
        auto read = ask(cm::ReadProjectFile{id, "README"}, kProjectReplies);
        ASSERT_TRUE(read.get_if<sm::ProjectFileContent>()) << round << ": " << error_text(read);
        EXPECT_EQ(read.get_if<sm::ProjectFileContent>()->content, "v1\n");
        auto written =
            ask(cm::WriteProjectFile{id, "notes.txt", "round " + std::to_string(round), std::nullopt}, kProjectReplies);
        ASSERT_TRUE(written.get_if<sm::ProjectFileSaved>()) << round << ": " << error_text(written);
        EXPECT_EQ(read_file(project / "notes.txt"), "round " + std::to_string(round));
        auto made = ask(cm::CreateProjectDirectory{id, "made", "r"}, kProjectReplies);
        EXPECT_TRUE(made.get_if<sm::ProjectFsActionResult>()) << round << ": " << error_text(made);
    }
    ASSERT_NO_FATAL_FAILURE(restart());
    as_account("rm -rf " + project.string() + " && git clone -q " + source.string() + " " + project.string());
    auto read = ask(cm::ReadProjectFile{id, "README"}, kProjectReplies);
    EXPECT_TRUE(read.get_if<sm::ProjectFileContent>()) << error_text(read);
}

// The account swaps its project's folder for a link to a directory only root may enter (one made
// just after the folder went, so that it may take the folder's inode), then for a folder it does
// not own: every file action is refused, before a restart and after it, and root's directory
// keeps what it held. Its own folder back in place is served again.
TEST_F(OtherAccount, AProjectFolderSwappedForALinkOrAnotherOwnersFolderIsRefused) {
    const fs::path project = home_ / "p";
    as_account("mkdir " + project.string() + " && echo mine > " + (project / "secret").string());
    const Uuid id = create_project(project);
    ASSERT_FALSE(id.is_nil());
    wire::AgentDocRecord doc;
    doc.id = id;
    doc.scope = wire::agent_doc_scope::Project{id};
    doc.targets = {{"claude", "CLAUDE.md", "rules", true}};
    doc.created_at = doc.updated_at = parse_rfc3339("2020-01-01T00:00:00Z");
    auto saved = ask(cm::SaveAgentDoc{doc}, {K::AgentDocSaved, K::AgentDocError});
    ASSERT_TRUE(saved.get_if<sm::AgentDocSaved>()) << error_text(saved);
    auto first = ask(overwrite_in(id), kProjectReplies);
    ASSERT_TRUE(first.get_if<sm::ProjectFileSaved>()) << error_text(first);
    const std::vector<wire::ClientMessage> requests = {
        overwrite_in(id),
        cm::ReadProjectFile{id, "secret"},
        cm::ListProjectFiles{id, std::nullopt},
        cm::DeleteProjectEntry{id, "secret", "r"},
        cm::CreateProjectDirectory{id, "made", "r"},
        cm::CreateProjectFile{id, "made", "r"},
        cm::UploadProjectFile{id, "made", bytes_of("x"), "r"},
        cm::MoveProjectEntry{id, "secret", "moved", "r"},
        cm::CopyProjectEntry{id, "secret", "copied", "r"},
        cm::ApplyAgentDoc{id, std::nullopt, std::nullopt},
    };
    // Each refusal ends with `why` (an applied agent doc's says first that its root could not be opened).
    auto expect_refused = [&](const std::string& why, const std::string& when) {
        for (const auto& request : requests) {
            const auto refusal = error_text(ask(request, kProjectReplies));
            EXPECT_TRUE(refusal.ends_with(why))
                << when << ": " << wire::serialize_client_message(request) << " -> " << refusal;
        }
        expect_root_only_untouched();
    };

    const fs::path closed = dir.path() / "closed";
    as_account("rm -rf " + project.string());
    fs::create_directory(closed);
    fs::permissions(closed, fs::perms::owner_all);
    write_file(closed / "secret", kRootOwn);
    as_account("ln -s " + closed.string() + " " + project.string());
    const auto only_in_closed = [&] { EXPECT_EQ(names_in(closed), std::set<std::string>{"secret"}); };
    const std::string link_refused = "a symbolic link on the path was not followed";
    expect_refused(link_refused, "a link");
    EXPECT_EQ(error_text(ask(cm::ReadProjectFile{id, "secret"}, kProjectReplies)),
              "project root unavailable: " + link_refused);
    only_in_closed();
    ASSERT_NO_FATAL_FAILURE(restart());
    expect_refused(link_refused, "a link, after a restart");
    only_in_closed();

    as_account("rm " + project.string());
    fs::create_directory(project);
    write_file(project / "secret", kRootOwn);
    const std::string owner_refused =
        "project root " + project.string() + " is not the directory the project was made with";
    expect_refused(owner_refused, "root's folder");
    ASSERT_NO_FATAL_FAILURE(restart());
    expect_refused(owner_refused, "root's folder, after a restart");
    EXPECT_EQ(read_file(project / "secret"), kRootOwn);
    EXPECT_NE(daemon->stderr_text().find("project directory does not belong to the account it was made with"),
              std::string::npos);

    fs::remove_all(project);
    as_account("mkdir " + project.string() + " && echo mine > " + (project / "secret").string());
    auto again = ask(overwrite_in(id), kProjectReplies);
    EXPECT_TRUE(again.get_if<sm::ProjectFileSaved>()) << error_text(again);
    EXPECT_EQ(read_file(project / "secret"), "overwritten");
}

// The account swaps the folder of a project the operator watches for a link to a directory only
// root may enter, or for a folder root owns: the watch leaves it unwatched, with the file
// requests' reason, so what changes there is not told. The account's own folder back in its
// place is watched again.
TEST_F(OtherAccount, AWatchedProjectFolderSwappedForALinkOrAnotherOwnersFolderIsNotWatched) {
    const fs::path project = home_ / "p";
    as_account("mkdir " + project.string() + " && echo mine > " + (project / "notes").string());
    const Uuid id = create_project(project);
    ASSERT_FALSE(id.is_nil());
    client_->send(cm::WatchProjectFiles{id});
    ask(cm::ListProjectFiles{id, std::nullopt}, kProjectReplies);  // the watch is in place
    const auto changed = [&](std::chrono::milliseconds within) {
        return client_->next<sm::ProjectFilesChanged>({}, within).has_value();
    };
    const auto quiet = [&] {
        while (changed(std::chrono::milliseconds(1500))) {
        }
    };
    // A warning that the watch waits for the folder, for `why`.
    const auto waits_for = [&](const std::string& why) {
        std::istringstream lines(daemon->stderr_text());
        for (std::string line; std::getline(lines, line);)
            if (line.find("watched project folder cannot be watched until it is the project's") != std::string::npos &&
                line.find(why) != std::string::npos)
                return true;
        return false;
    };
    const fs::path closed = dir.path() / "closed";
    fs::create_directory(closed);
    fs::permissions(closed, fs::perms::owner_all);
    struct Swap {
        std::string name;
        std::function<fs::path()> swap;  // what stands at the project's path then, made as root where it must be
        std::string why;
    };
    const std::vector<Swap> swaps = {
        {"a link to root's directory",
         [&] {
             as_account("ln -s " + closed.string() + " " + project.string());
             return closed;
         },
         "a symbolic link on the path was not followed"},
        {"a folder root owns",
         [&] {
             fs::create_directory(project);
             return project;
         },
         "project root " + project.string() + " is not the directory the project was made with"},
    };
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.name);
        as_account("rm -rf " + project.string());
        const fs::path there = swap.swap();
        ASSERT_TRUE(wait_until([&] { return waits_for(swap.why); }, std::chrono::seconds(30))) << daemon->stderr_text();
        quiet();
        write_file(there / "secret", kRootOwn);
        EXPECT_FALSE(changed(std::chrono::milliseconds(1500))) << "a change in what is not the project's folder";

        fs::remove_all(project);  // a link itself, not what it leads to
        as_account("mkdir " + project.string());
        EXPECT_TRUE(wait_until(
            [&] {
                as_account("echo again > " + (project / "notes").string());
                return changed(std::chrono::seconds(2));
            },
            std::chrono::seconds(30)))
            << daemon->stderr_text();
        quiet();
    }
}

// An installation an older daemon kept: its record of the folder holds a device and inode alone,
// here of a folder since made again (a fresh clone). The first start takes the owner of the
// folder there; from then on a folder of another owner in its place is refused.
TEST_F(OtherAccount, AProjectAnOlderDaemonRecordedIsHeldToTheOwnerItHasAtTheFirstStart) {
    const fs::path project = home_ / "p";
    as_account("mkdir " + project.string() + " && echo mine > " + (project / "secret").string());
    const Uuid id = create_project(project);
    ASSERT_FALSE(id.is_nil());
    client_.reset();
    ASSERT_TRUE(daemon->stop());
    {
        auto db = db::Connection::open((daemon->data_dir() / "data.sqlite3").string());
        db.execute_batch(
            ("DROP TABLE project_roots; CREATE TABLE project_roots (project_id TEXT PRIMARY KEY, working_dir "
             "TEXT NOT NULL, device INTEGER NOT NULL, inode INTEGER NOT NULL); INSERT INTO project_roots VALUES ('" +
             id.to_string() + "', '" + project.string() + "', 1, 2);")
                .c_str());
    }
    ASSERT_NO_FATAL_FAILURE(restart_daemon());
    connect();
    auto read = ask(cm::ReadProjectFile{id, "secret"}, kProjectReplies);
    ASSERT_TRUE(read.get_if<sm::ProjectFileContent>()) << error_text(read);
    EXPECT_NE(daemon->stderr_text().find("project directory was made again since it was recorded"), std::string::npos);

    fs::rename(project, home_ / "p-old");
    fs::create_directory(project);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(error_text(ask(cm::ReadProjectFile{id, "secret"}, kProjectReplies)),
              "project root " + project.string() + " is not the directory the project was made with");
}

// Root's repository kept in a folder of the account's, which the account moves away and puts a
// repository of its own (or a link to it) in its place, or whose folder above it the account
// replaces so. Every git request is refused as the project's file requests are, with their
// reason, and neither repository changes.
TEST_F(OtherAccount, GitRequestsHoldTheProjectFolderToItsOwnerAsFileRequestsDo) {
    // The account's git works in root's repository, as the operator's requests there run as it.
    as_account("git config --file " + (home_ / ".gitconfig").string() + " safe.directory '*'");
    struct Shape {
        std::string name;
        std::string swap;  // the account's script: REPO, OLD, THEIRS and WORK stand for their paths
    };
    const Shape shapes[] = {
        {"a repository of the account's in its place", "mv REPO OLD && mv THEIRS REPO"},
        {"a link to the account's repository in its place", "mv REPO OLD && ln -s THEIRS REPO"},
        {"the folder above made again with the account's repository",
         "mv WORK WORK-old && mkdir WORK && mv THEIRS REPO"},
        {"the folder above a link to the account's",
         "mv WORK WORK-old && mkdir WORK-theirs && mv THEIRS "
         "WORK-theirs/p && ln -s WORK-theirs WORK"},
    };
    const std::string commit = "git -c user.name=them -c user.email=them@example.invalid commit -q";
    const std::set<K> actions{K::GitActionResult, K::GitActionError};
    int n = 0;
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const fs::path work = home_ / ("work-" + std::to_string(n++));
        const fs::path repo = work / "p", theirs = home_ / ("theirs-" + work.filename().string());
        as_account("mkdir " + work.string());
        init_repo(repo);
        commit_file(repo, "a.txt", "a\n", "root's");
        write_file(repo / "b.txt", "new\n");
        const Uuid id = create_project(repo);
        ASSERT_FALSE(id.is_nil());
        auto before = ask(cm::GitStatus{id}, {K::GitStatusResult, K::GitError});
        ASSERT_TRUE(before.get_if<sm::GitStatusResult>()) << error_text(before);

        as_account("git init -q -b main " + theirs.string() + " && cd " + theirs.string() +
                   " && echo t > t.txt && git add t.txt && " + commit + " -m theirs && echo u > u.txt");
        std::string swap = shape.swap;
        for (const auto& [name, path] :
             std::vector<std::pair<std::string, std::string>>{{"REPO", repo.string()},
                                                              {"OLD", (work / "old").string()},
                                                              {"THEIRS", theirs.string()},
                                                              {"WORK", work.string()}}) {
            for (auto at = swap.find(name); at != std::string::npos; at = swap.find(name, at + path.size()))
                swap.replace(at, name.size(), path);
        }
        as_account(swap);
        const fs::path roots = fs::exists(work / "old") ? work / "old" : fs::path(work.string() + "-old") / "p";
        const fs::path account_repo = fs::exists(theirs) ? theirs : fs::canonical(repo);
        const auto state = [](const fs::path& r) {
            return read_file(r / ".git" / "index") + read_file(r / ".git" / "refs" / "heads" / "main");
        };
        const std::string root_state = state(roots), account_state = state(account_repo);

        const std::string refusal = error_text(ask(cm::ListProjectFiles{id, std::nullopt}, kProjectReplies));
        ASSERT_FALSE(refusal.empty()) << "the file request was served";
        const std::vector<std::pair<wire::ClientMessage, std::set<K>>> requests = {
            {cm::GitStatus{id}, {K::GitStatusResult, K::GitError}},
            {cm::GitDiff{id, "t.txt", false}, {K::GitDiffResult, K::GitError}},
            {cm::GitStage{id, {"u.txt"}}, actions},
            {cm::GitCommit{id, "from the operator"}, actions},
            {cm::GitPush{id}, actions},
            {cm::GitPull{id}, actions},
            {cm::CreateWorktree{id, "side", std::string("HEAD")}, {K::WorktreeCreated, K::WorktreeError}},
            {cm::ListWorktrees{id}, {K::WorktreeList, K::WorktreeError}},
        };
        for (const auto& [request, kinds] : requests)
            EXPECT_EQ(error_text(ask(request, kinds)), refusal) << wire::serialize_client_message(request);
        EXPECT_EQ(state(roots), root_state);
        EXPECT_EQ(state(account_repo), account_state);
        EXPECT_FALSE(fs::exists(account_repo / "worktrees"));
    }
}

}  // namespace
}  // namespace velk::test::account_projects
