// Merging worker branches back into the leader's checkout. A trial merge with `git merge-tree`
// decides first, so a conflicting branch leaves the leader's checkout untouched.
#include "daemon/core/runtime.hpp"
#include "daemon/rpc/session_scope.hpp"
#include "daemon/sessions/session.hpp"
#include "daemon/teams/team_service.hpp"
#include "daemon/teams/team_support.hpp"
#include "daemon/teams/worker_checkout.hpp"
#include "util/error.hpp"
#include "wire/project.hpp"

namespace velk::teams {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

namespace {

// An empty text gives one empty line and a final newline gives a trailing one: "a\nb\n" becomes
// "a", "b", "". Callers have to skip or stop at empty entries.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

// Anything but a plain decimal number gives 0, and `run_merge` merges nothing at 0, so an
// unreadable count holds the merge back.
std::uint64_t parse_count(const std::string& text) {
    std::string t = trim_text(text);
    if (!t.empty() && t.front() == '+') t.erase(0, 1);
    if (t.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return 0;
        // Tests before multiplying, since unsigned overflow would wrap silently. With v at
        // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while 6
        // lowers the bound to 1844674407370955160 and returns 0.
        if (v > (UINT64_MAX - (c - '0')) / 10) return 0;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Holds copies of all the merge needs, so `run_merge` can work on a blocking thread without going
// back to the team table.
struct MergePlan {
    std::string dir;
    std::optional<std::string> user;  // whom the team's git runs as
    std::string target;
    std::vector<Uuid> workers;
    wire::Team team;
    bool dry_run = true;
};

// Workers are handled in order, and a failure ends up in that worker's row without stopping the
// others. In a real run each merge moves the target, so later trials already see the earlier
// branches; in a dry run each branch is tried against the unchanged target, and two that are clean
// alone may still conflict together.
wire::Answer<wire::ClientMessageKind::TeamMerge> run_merge(const MergePlan& plan) {
    const std::string& dir = plan.dir;
    // A reason that holds for the whole checkout. It stops the merges but not the previews, so the
    // rows still show commits, files and conflicts.
    std::optional<std::string> blocking;
    if (!plan.dry_run) {
        try {
            auto head = run_git_for_merge(dir, {"rev-parse", "--abbrev-ref", "HEAD"}, plan.user);
            if (head.success && head.stdout_text != plan.target)
                blocking = "'" + plan.target + "' is not checked out in " + dir + " (HEAD is '" + head.stdout_text +
                           "'); check it out or pass target_branch";
        } catch (const std::exception& e) {
            blocking = e.what();
        }
        if (!blocking) {
            try {
                // Porcelain output is empty for a clean tree and lists untracked files too, so a
                // single stray file is enough to block.
                auto status = run_git_for_merge(dir, {"status", "--porcelain"}, plan.user);
                if (!status.stdout_text.empty()) blocking = dir + " has uncommitted changes; commit or stash first";
            } catch (const std::exception& e) {
                blocking = e.what();
            }
        }
    }
    std::vector<wire::MergePreview> rows;
    for (const auto& w : plan.workers) {
        wire::MergePreview row;
        row.worker_session_id = w;
        const auto* meta = plan.team.worker_meta.find(w.to_string());
        if (meta) row.name = meta->name;
        if (!meta || !meta->branch) {
            row.error = "worker has no branch (spawned before branch tracking, or its workspace is not a git worktree)";
            rows.push_back(std::move(row));
            continue;
        }
        row.branch = *meta->branch;
        // Checked before the name goes into a git command, so only branches that follow the team
        // naming are inspected or merged.
        if (!is_managed_team_branch(row.branch)) {
            row.error = "worker branch is not a managed Velk or Pelora team branch";
            rows.push_back(std::move(row));
            continue;
        }
        try {
            // Two dots count the commits on the worker's branch that the target lacks: if both
            // share A, the target adds B and the worker adds C and D, the count is 2.
            auto ahead = run_git_for_merge(dir, {"rev-list", "--count", plan.target + ".." + row.branch}, plan.user);
            if (ahead.success) row.ahead_commits = parse_count(ahead.stdout_text);
        } catch (const std::exception&) {
        }
        try {
            // Three dots compare the branch with its merge base, so files that changed only on the
            // target since the worker started are not listed as the worker's.
            auto files = run_git_for_merge(dir, {"diff", "--name-only", plan.target + "..." + row.branch}, plan.user);
            if (files.success)
                for (auto& l : lines_of(files.stdout_text))
                    if (!l.empty()) row.changed_files.push_back(std::move(l));
        } catch (const std::exception&) {
        }
        bool trial_failed = false;
        try {
            auto trial = run_git_for_merge(dir, {"merge-tree", "--write-tree", "--name-only", plan.target, row.branch},
                                           plan.user);
            if (!trial.success) {
                auto lines = lines_of(trial.stdout_text);
                // On a conflict git prints the tree id first, then one path per line, then a blank
                // line and its messages. Starting at 1 skips the id and stopping at the blank
                // keeps messages out: id, "a.cpp", "b.cpp", "", "Auto-merging a.cpp" gives two
                // conflicts.
                for (std::size_t i = 1; i < lines.size(); ++i) {
                    std::string p = trim_text(lines[i]);
                    if (p.empty()) break;
                    row.conflicts.push_back(std::move(p));
                }
                // No paths but text on stderr means that the trial itself failed, as with an
                // unknown branch, so it is told as an error and not as a conflict.
                if (row.conflicts.empty() && !trial.stderr_text.empty()) {
                    row.error = trial.stderr_text;
                    trial_failed = true;
                }
            }
        } catch (const std::exception& e) {
            row.error = e.what();
            trial_failed = true;
        }
        // The worker's own error is the more precise one and is kept over the shared reason.
        if (!row.error && blocking) row.error = *blocking;
        // A branch with no commits ahead is left with neither `merged` nor an error set here.
        if (!plan.dry_run && !trial_failed && !row.error && row.ahead_commits > 0 && row.conflicts.empty()) {
            try {
                auto merged = run_git_for_merge(
                    dir, {"merge", "--no-edit", "-m", "merge worker branch " + row.branch, row.branch}, plan.user);
                if (merged.success) {
                    row.merged = true;
                } else {
                    // Aborting takes the checkout out of the half-done merge so that the next
                    // worker can be tried. Its own failure is ignored, and the row reports why the
                    // merge failed.
                    try {
                        (void)run_git_for_merge(dir, {"merge", "--abort"}, plan.user);
                    } catch (const std::exception&) {
                    }
                    row.error = "merge failed: " + merged.stderr_text;
                }
            } catch (const std::exception& e) {
                row.error = e.what();
            }
        }
        rows.push_back(std::move(row));
    }
    wire::Answer<wire::ClientMessageKind::TeamMerge> out;
    out.send(sm::TeamMergeResult{plan.team.id, plan.target, plan.dry_run, std::move(rows)});
    return out;
}

}  // namespace

// Problems with the request as a whole are thrown, while those of a single worker come back in its
// row. Git runs through `run_blocking`, which keeps it off the coroutine's thread.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::TeamMerge>> TeamService::team_merge(
    cm::TeamMerge req, std::optional<rpc::SessionScope> asker) {
    auto team = table_.get(req.team_id);
    if (!team) throw Error(team_not_found(req.team_id));
    const RunAs account = team_account(*team);
    // The merge writes the team's checkout: a member that runs as another account does not.
    if (asker && !req.dry_run && !same_account(account.user, asker_account(*asker).user))
        throw Error(std::string(rpc::kNotPermittedForSessionToken) +
                    ": the team's checkout belongs to another account");
    std::optional<std::string> dir;
    // A team with a leader session merges where that session works; a headless or leaderless one
    // merges in its root directory.
    if (!team->headless && !team->leader_session_id.is_nil())
        dir = session_working_dir(team->leader_session_id);
    else
        dir = team->root_dir;
    if (!dir) throw Error("cannot locate the team's repository: the leader session is not on this node");
    // A name that git would read as an option is no branch.
    if (req.target_branch && !req.target_branch->empty() && req.target_branch->front() == '-')
        throw Error("invalid target branch '" + *req.target_branch + "': a branch name cannot begin with '-'");
    MergePlan plan;
    plan.dir = *dir;
    plan.user = account.user;
    plan.team = *team;
    plan.dry_run = req.dry_run;
    if (req.worker_session_ids) {
        // A given list is taken as it is, and an id without a recorded branch gets an error row.
        // Without a list only workers with a recorded result are taken, so unfinished work stays
        // out.
        plan.workers = *req.worker_session_ids;
    } else {
        for (const auto& w : team->worker_session_ids)
            if (team->worker_results.find(w.to_string())) plan.workers.push_back(w);
    }
    if (req.target_branch) {
        plan.target = *req.target_branch;
    } else {
        // The closure owns copies of the directory and user because it runs on another thread.
        auto head = [d = *dir, u = account.user] {
            return run_git_for_merge(d, {"rev-parse", "--abbrev-ref", "HEAD"}, u);
        };
        GitRunOutput out;
        try {
            out = co_await run_blocking(std::move(head));
        } catch (const std::exception& e) {
            throw Error(e.what());  // the whole chain of causes, as the client always read it
        }
        if (!out.success || out.stdout_text.empty())
            throw Error("cannot determine the target branch in " + *dir + ": " + out.stderr_text);
        plan.target = out.stdout_text;
    }
    auto merge = [plan = std::move(plan)] { return run_merge(plan); };
    co_return co_await run_blocking(std::move(merge));
}

}  // namespace velk::teams
