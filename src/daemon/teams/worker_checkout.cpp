/*
 * Gives each worker a place to work under the leader's directory and takes it away again.
 * Provisioning asks git whether the leader is in a repository: if so the worker gets a worktree on
 * a branch of its own, otherwise a plain sandbox folder. Git commands go through
 * run_git_for_merge, which picks the account, while folders are made and removed through
 * BeneathDir. The session id names the folder in both cases, so removal needs no record of which
 * kind was made. Branch names and environment values are derived from the team's id.
 */
#include "daemon/teams/worker_checkout.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/projects/git/git_runner.hpp"
#include "daemon/teams/repo_exclude.hpp"
#include "platform/account_rights.hpp"
#include "platform/beneath_dir.hpp"
#include "util/ascii.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace velk::teams {

namespace fs = std::filesystem;

namespace {

// Applies to each git command by itself, not to a whole provisioning.
constexpr std::chrono::minutes kGitLimit{5};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length is checked first, so a name that ends early gives false and s[i] stays in range.
bool hex_run(const std::string& s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
        if (!is_hex(s[i])) return false;
    return true;
}

}  // namespace

// Uses the first eight characters of each id, as in velk/team-0a1b2c3d/worker-4e5f6071.
// is_managed_team_branch recognises this shape, so the two have to change together.
std::string worker_branch_name(const Uuid& team_id, const Uuid& session_id) {
    return "velk/team-" + team_id.to_string().substr(0, 8) + "/worker-" + session_id.to_string().substr(0, 8);
}

std::optional<std::string> unnamed_team_account(const std::string& dir) {
    try {
        return projects::git::repository_account(dir);
    } catch (const std::exception& e) {
        throw Error(std::string("cannot choose whom the team runs as: ") + e.what() +
                    "; name its account (default_session_user, or the run-as user of its project)");
    }
}

GitRunOutput run_git_for_merge(const std::string& dir, const std::vector<std::string>& args,
                               const std::optional<std::string>& user) {
    projects::git::GitOutput out;
    try {
        // As project git runs: as the team's account, else as the account of the repository.
        // Another account's git goes through the run-as helper: only the daemon's own runs as it.
        std::optional<std::string> account = projects::git::git_account(dir, user);
        if (!platform::account_to_act_as(account)) account.reset();
        out = projects::git::run_git_as(dir, account, args, {}, kGitLimit);
    } catch (const projects::git::ForeignConfiguration&) {
        // This handler has to stay ahead of the general one, which would turn the exception into a
        // plain Error. provision_worker_worktree tells a refused repository from a missing one by
        // this type.
        throw;  // it says what it refused, and where
    } catch (const std::exception& e) {
        std::string joined;
        for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
        throw Error("git " + joined + ": " + e.what());
    }
    // A non-zero exit is no exception: the caller has to look at success and finds git's reason in
    // the stderr text.
    return GitRunOutput{trim_whitespace(utf8_lossy(out.stdout_bytes)), out.exit_code == 0,
                        trim_whitespace(out.stderr_text)};
}

WorkerCheckout provision_worker_worktree(const std::string& leader_dir, const Uuid& team_id, const Uuid& session_id,
                                         const std::optional<std::string>& user) {
    const std::string sid = session_id.to_string();
    bool repo = false;
    try {
        auto top = run_git_for_merge(leader_dir, {"rev-parse", "--show-toplevel"}, user);
        repo = top.success && !top.stdout_text.empty();
    } catch (const projects::git::ForeignConfiguration&) {
        throw;  // a repository, refused: no sandbox beside it
    } catch (const std::exception&) {
        // If git could not be run at all, the leader counts as having no repository, and the
        // worker still gets a sandbox.
        repo = false;
    }
    // The leader's directory may be another account's: the checkout's folders are made there
    // without following its links, and belong to it.
    auto leader = [&](const std::string& what, const fs::path& shown) {
        try {
            auto dir = platform::BeneathDir::open(leader_dir);
            dir.give_created_to_directory_owner();
            return dir;
        } catch (const platform::BeneathError& e) {
            throw Error(what + " " + shown.string() + ": " + e.message());
        }
    };
    auto make = [&](const std::string& what, const fs::path& shown, const platform::Components& names) {
        auto dir = leader(what, shown);
        try {
            dir.create_directories(names);
        } catch (const platform::BeneathError& e) {
            throw Error(what + " " + shown.string() + ": " + e.message());
        }
    };
    if (!repo) {
        const fs::path sandbox = fs::path(leader_dir) / ".velk" / "sandboxes" / sid;
        make("create sandbox dir", sandbox, {".velk", "sandboxes", sid});
        log::warn(log_target::teams, "leader cwd is not a git repository; provisioned plain sandbox dir for worker",
                  {{"leader_cwd", leader_dir}, {"sandbox", sandbox.string()}});
        // No branch goes with a sandbox. Passed on to worker_env_vars, the empty value leaves
        // VELK_WORKER_BRANCH unset.
        return WorkerCheckout{sandbox.string(), std::nullopt};
    }
    // A team made before its files were excluded gets them excluded with its next worker.
    exclude_team_files(leader_dir, user);
    const std::string branch = worker_branch_name(team_id, session_id);
    const std::string rel = ".velk/worktrees/" + sid;
    const fs::path worktree = fs::path(leader_dir) / rel;
    // Only the parent folders are made here; git creates the last one, named by the session id,
    // itself.
    make("create worktree dir", worktree.parent_path(), {".velk", "worktrees"});
    GitRunOutput add;
    try {
        // The path is relative to the leader's directory, where git runs. With -b git creates the
        // branch and fails if the name is already taken.
        add = run_git_for_merge(leader_dir, {"worktree", "add", rel, "-b", branch}, user);
    } catch (const Error& e) {
        throw Error(std::string("git worktree add spawn failed: ") + e.what());
    }
    if (!add.success) throw Error("git worktree add failed: " + add.stderr_text);
    // A link put on the way while git ran is caught here, and what git made is taken back.
    try {
        leader("open worktree", worktree).subdir({".velk", "worktrees", sid});
    } catch (const std::exception& e) {
        remove_worker_worktree(leader_dir, session_id, user);
        throw Error(std::string("git worktree add failed: ") + e.what());
    }
    return WorkerCheckout{worktree.string(), branch};
}

void remove_worker_worktree(const std::string& leader_dir, const Uuid& session_id,
                            const std::optional<std::string>& user) {
    const std::string sid = session_id.to_string();
    const fs::path worktree = fs::path(leader_dir) / ".velk" / "worktrees" / sid;
    std::error_code ec;
    // symlink_status looks at the entry itself, so a dangling link counts as present too. With
    // nothing there git is not called, as for a worker that had a sandbox.
    if (fs::exists(fs::symlink_status(worktree, ec))) {
        // A failure of git is passed over, because the removal below clears the folder anyway. The
        // worker's branch stays: removing a worktree does not delete it.
        try {
            (void)run_git_for_merge(leader_dir, {"worktree", "remove", "--force", ".velk/worktrees/" + sid}, user);
        } catch (const std::exception&) {
        }
    }
    // What git left, and a sandbox, go without a link on the way being followed.
    try {
        auto dir = platform::BeneathDir::open(leader_dir);
        dir.remove_tree({".velk", "worktrees", sid});
        dir.remove_tree({".velk", "sandboxes", sid});
    } catch (const platform::BeneathError& e) {
        // A directory that is already gone is what was wanted, so it is not logged. Other failures
        // are logged and not thrown.
        if (e.code() != ENOENT)
            log::warn(log_target::teams, "failed to remove a worker's checkout", {{"dir", leader_dir}, {"error", e}});
    }
}

bool is_managed_team_branch(const std::string& b) {
    std::size_t at = 0;
    // The offsets are the prefix lengths, 10 and 12, so at points to the first digit of the team
    // part.
    if (b.rfind("velk/team-", 0) == 0)
        at = 10;
    else if (b.rfind("pelora/team-", 0) == 0)
        at = 12;
    else
        return false;
    if (!hex_run(b, at, 8)) return false;
    at += 8;
    // hex_run has shown that eight characters exist before this point, so at is at most b.size()
    // and compare cannot throw.
    if (b.compare(at, 8, "/worker-") != 0) return false;
    at += 8;
    // The size check refuses anything after the last digit: a velk name is exactly 10 + 8 + 8 + 8
    // = 34 characters long.
    return hex_run(b, at, 8) && b.size() == at + 8;
}

std::map<std::string, std::string> worker_env_vars(const Uuid& team_id, std::uint32_t index,
                                                   const std::optional<std::string>& branch) {
    // The first two id bytes pick one of 100 slots of 100 ports, and the index picks 20 ports
    // within it. Bytes 0x12 and 0x34 give 4660, slot 60; worker 3 then starts at 10000 + 6000 + 60
    // = 16060. Different teams can share a slot.
    const std::uint32_t t = (static_cast<std::uint32_t>(team_id.bytes[0]) << 8) | team_id.bytes[1];
    const std::uint32_t base = 10000u + (t % 100u) * 100u + 20u * index;
    std::map<std::string, std::string> env;
    env["VELK_WORKER_INDEX"] = std::to_string(index);
    env["VELK_WORKER_DB_NAME"] = "velk_" + team_id.to_string().substr(0, 8) + "_w" + std::to_string(index);
    env["VELK_WORKER_PORT_BASE"] = std::to_string(base);
    env["VELK_WORKER_PORT_COUNT"] = "20";
    if (branch) env["VELK_WORKER_BRANCH"] = *branch;
    return env;
}

}  // namespace velk::teams
