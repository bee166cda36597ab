/*
 * Lists, creates and removes the git worktrees of a project and keeps their database rows in step.
 * Git's own listing decides which worktrees exist; the database only adds the base commit, team
 * and creation time. Creation records what is there before git runs, so that undo_creation can
 * take back exactly what a failed attempt added. Removal reads the branch from git's listing
 * first, then removes the worktree, its branch and its row, in that order. Each request works on
 * its own copy of the context, with the project's folder held for the git runs made there.
 */
#include "daemon/projects/git/worktrees.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <unordered_map>

#include "daemon/agent_docs/scope_paths.hpp"
#include "daemon/config/collection_steps.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/db/worktrees.hpp"
#include "platform/beneath_dir.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace velk::projects::git {

namespace fs = std::filesystem;
namespace sm = wire::server_message;

namespace {

std::string trimmed(std::string_view s) { return std::string(trim_unicode_space(s)); }

// One git run in the project's folder; nothing when git could not be built or started.
std::optional<GitOutput> try_git(const GitProjectContext& context, std::vector<std::string> args) {
    // The error text is dropped, so this suits probes and clean-up steps; where the client should
    // see why git failed, run_git is called directly.
    try {
        return run_git(context, std::move(args));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The same in another folder (a worktree), by its path.
std::optional<GitOutput> try_git(const std::string& dir, const std::optional<std::string>& run_as,
                                 std::vector<std::string> args) {
    return try_git(GitProjectContext{dir, run_as}, std::move(args));
}

// An empty string stands for every failure, a HEAD without a commit included.
std::string git_head_sha(const std::string& dir, const std::optional<std::string>& run_as) {
    auto out = try_git(dir, run_as, {"rev-parse", "HEAD"});
    if (!out || out->exit_code != 0) return {};
    return trimmed(utf8_lossy(out->stdout_bytes));
}

// One line of output is enough, and by default git lists untracked files as well as changes. A
// status that cannot be read counts as not dirty.
bool worktree_is_dirty(const std::string& dir, const std::optional<std::string>& run_as) {
    auto out = try_git(dir, run_as, {"status", "--porcelain"});
    return out && out->exit_code == 0 && !trimmed(utf8_lossy(out->stdout_bytes)).empty();
}

// A link counts as existing even when its target is missing. An entry whose status cannot be read
// counts as absent.
bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The full ref name is verified, so a tag or remote branch with the same short name does not
// match.
bool branch_exists(const GitProjectContext& context, const std::string& branch) {
    auto out = try_git(context, {"show-ref", "--verify", "--quiet", "refs/heads/" + branch});
    return out && out->exit_code == 0;
}

// Whole leading components of `path` equal `root` (both canonical or kept).
bool starts_with_path(const fs::path& path, const fs::path& root) {
    // Comparing components rather than characters keeps "/p/ab" from counting as below "/p/a". A
    // path equal to the root does count, so callers that must exclude the root check for it
    // themselves.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

bool same_path(const std::string& a, const std::string& b) {
    // Purely lexical: links are not resolved here, so callers pass paths that went through
    // canonicalize_or_keep.
    return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

std::string failure(const char* what, const GitOutput& out) {
    return std::string("git worktree ") + what + " failed (code " + std::to_string(out.exit_code) +
           "): " + trimmed(out.stderr_text);
}

// The worktree directory and its parent must lie beneath the project: a `worktrees` link in a
// cloned repository would otherwise put the checkout wherever it points.
bool leads_out(const fs::path& root, const fs::path& dir) {
    std::error_code ec;
    const fs::path canon_root = fs::canonical(root, ec);
    // A root that cannot be resolved leaves nothing to compare with, so the answer is the refusing
    // one.
    if (ec) return true;
    for (const fs::path& p : {dir.parent_path(), dir}) {
        // A part that does not exist yet is left for git to make. A link without a target does
        // exist here, fails to resolve below and is refused.
        if (!exists_no_follow(p)) continue;
        const fs::path canon = fs::canonical(p, ec);
        // With a `worktrees` link to "/srv/x" in the project "/p", the parent resolves to
        // "/srv/x", which does not begin with "/p".
        if (ec || !starts_with_path(canon, canon_root)) return true;
    }
    return false;
}

std::string leads_out_error(const fs::path& dir) {
    return "worktree directory " + dir.string() + " leads out of the project";
}

// Whether git's `branch -d` would keep `branch`: merged means reachable from its upstream when
// it has one, else from HEAD. Anything that cannot be shown merged counts as unmerged.
bool branch_unmerged(const GitProjectContext& context, const std::string& branch) {
    std::string reference = "HEAD";
    // Without an upstream rev-parse exits with an error and prints nothing, and HEAD stays the
    // reference.
    if (auto up = try_git(context, {"rev-parse", "--verify", "--quiet", "--end-of-options", branch + "@{upstream}"});
        up && up->exit_code == 0) {
        if (auto sha = trimmed(utf8_lossy(up->stdout_bytes)); !sha.empty()) reference = sha;
    }
    // Exit code 0 means every commit of the branch is reachable from the reference, 1 means not,
    // and other codes are errors; all but 0 count as unmerged.
    auto merged = try_git(context, {"merge-base", "--is-ancestor", "refs/heads/" + branch, reference});
    return !merged || merged->exit_code != 0;
}

// Takes back what a failed creation left: only what did not exist before it started.
void undo_creation(const GitProjectContext& context, const fs::path& dir, bool dir_existed, bool parent_existed,
                   const std::string& branch, bool branch_existed) {
    // Removals go through the project's folder without following a link on the way: one put in
    // place of the worktrees folder must not take a tree elsewhere with it.
    const platform::Components names{dir.parent_path().filename().string(), dir.filename().string()};
    // Each removal opens the project's folder afresh and swallows its own errors, so one failed
    // step does not stop the clean-up steps after it.
    auto in_project = [&](auto&& remove) {
        try {
            remove(platform::BeneathDir::open(context.working_dir));
        } catch (const std::exception&) {
        }
    };
    if (!dir_existed && exists_no_follow(dir)) {
        // Git wants --force twice to remove a locked worktree. The tree removal after it deals
        // with a folder that git left behind or had not registered yet.
        try_git(context, {"worktree", "remove", "--force", "--force", dir.string()});
        in_project([&](const platform::BeneathDir& project) { project.remove_tree(names); });
    }
    // Pruning drops git's record of a worktree whose folder is gone. It comes before the branch is
    // deleted, because git refuses to delete a branch that a worktree still has checked out.
    try_git(context, {"worktree", "prune"});
    if (!branch_existed && branch_exists(context, branch)) try_git(context, {"branch", "-D", "--", branch});
    // The parent goes last, when the worktree has been taken out of it, and by `remove` rather
    // than `remove_tree`.
    if (!parent_existed) in_project([&](const platform::BeneathDir& project) { project.remove({names.front()}); });
}

}  // namespace

// The lines "worktree /p/worktrees/a", "HEAD 12ab" and "branch refs/heads/wt/a" give one entry
// with that path, the head "12ab" and the branch "wt/a". A detached worktree has no branch line
// and keeps its branch unset. Other lines, such as "locked", are passed over.
std::vector<WorktreeEntry> parse_worktree_list(std::string_view output) {
    std::vector<WorktreeEntry> entries;
    std::optional<WorktreeEntry> open;
    auto close = [&] {
        if (open) entries.push_back(std::move(*open));
        // Moving out of an optional leaves it engaged, so without the reset the same entry would
        // be pushed again, emptied.
        open.reset();
    };
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        std::string_view line =
            output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? output.size() : end + 1;
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            close();
        } else if (line.size() >= 9 && line.substr(0, 9) == "worktree ") {
            // A new "worktree" line also ends the entry before it, so a missing blank line does
            // not merge two worktrees.
            close();
            open = WorktreeEntry{std::string(line.substr(9)), {}, std::nullopt};
        } else if (open && line.substr(0, 5) == "HEAD ") {
            open->head = std::string(line.substr(5));
        } else if (open && line.size() >= 7 && line.substr(0, 7) == "branch ") {
            std::string_view b = line.substr(7);
            while (b.substr(0, 11) == "refs/heads/") b.remove_prefix(11);
            open->branch = std::string(b);
        }
    }
    // The last entry may not be followed by a blank line.
    close();
    return entries;
}

// The name becomes both a folder and a branch: "fix-1" gives "worktrees/fix-1" and "wt/fix-1".
// With neither '/' nor '.' allowed it cannot name a place outside the worktrees folder. The length
// is counted in bytes, which equals characters here since the loop accepts ASCII alone.
std::optional<std::string> validate_short_desc(std::string_view d) {
    if (d.empty() || d.size() > 64) return "short_desc must be 1-64 characters";
    if (d.front() == '-' || d.front() == '.') return "short_desc may not start with '-' or '.'";
    for (char c : d) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return "short_desc may only contain letters, digits, '-' and '_'";
    }
    return std::nullopt;
}

// fs::canonical fails for a path that does not exist, and the text is then kept, so a worktree
// whose folder has been deleted still has a key to compare by.
std::string canonicalize_or_keep(const std::string& path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    return ec ? path : canonical.string();
}

wire::Answer<wire::ClientMessageKind::ListWorktrees> list_worktrees(const Uuid& project_id,
                                                                    const std::optional<GitProjectContext>& context,
                                                                    const std::shared_ptr<db::Database>& database) {
    auto error = [&](std::string m) { return sm::WorktreeError{project_id, std::move(m)}; };
    if (!context) return error(project_not_found(project_id));
    GitProjectContext project = *context;
    if (auto refused = hold_project_folder(project)) return error(std::move(*refused));
    GitOutput out;
    try {
        out = run_git(project, {"worktree", "list", "--porcelain"});
    } catch (const std::exception& e) {
        return error(e.what());
    }
    if (out.exit_code != 0) {
        // A project that is no repository has no worktrees, which is an empty list and not an
        // error.
        if (out.stderr_text.find("not a git repository") != std::string::npos) return sm::WorktreeList{project_id, {}};
        return error(failure("list", out));
    }
    std::vector<db::WorktreeRow> stored;
    if (database) {
        try {
            stored = db::db_load_worktrees(*database, project_id);
        } catch (const std::exception&) {
            stored.clear();  // listed as if nothing were stored
        }
    }
    const auto rows = worktree_rows_by_path(std::move(stored));
    // Git may print a path with its links resolved while the project is stored with them, so both
    // sides are made canonical before they are compared.
    const std::string root_key = canonicalize_or_keep(project.working_dir);
    std::vector<wire::WorktreeInfo> list;
    for (auto& entry : parse_worktree_list(utf8_lossy(out.stdout_bytes))) {
        auto key = canonicalize_or_keep(entry.path);
        // Git's listing includes the main working tree; when that is the project's own folder, it
        // is left out.
        if (same_path(key, root_key)) continue;
        // These are the values of a worktree the database does not know: no base, no team and the
        // time of this listing, which differs from one listing to the next.
        wire::WorktreeInfo info{entry.path,   project_id, entry.branch.value_or(""), "", entry.head, false,
                                std::nullopt, now_utc()};
        if (auto row = rows.find(key); row != rows.end()) {
            info.base_sha = row->second.base_sha;
            info.team_id = row->second.team_id;
            info.created_at = row->second.created_at;
        }
        // This costs one more git run for each worktree listed.
        info.dirty = worktree_is_dirty(entry.path, project.run_as_user);
        list.push_back(std::move(info));
    }
    return sm::WorktreeList{project_id, std::move(list)};
}

wire::Answer<wire::ClientMessageKind::CreateWorktree> create_worktree(const Uuid& project_id,
                                                                      const std::optional<GitProjectContext>& context,
                                                                      const std::shared_ptr<db::Database>& database,
                                                                      const std::string& short_desc,
                                                                      const std::optional<std::string>& base_ref) {
    auto error = [&](std::string m) { return sm::WorktreeError{project_id, std::move(m)}; };
    if (!context) return error(project_not_found(project_id));
    // Checked before the name goes into a path, a branch name or git's arguments.
    if (auto invalid = validate_short_desc(short_desc)) return error(*invalid);
    // The base is a positional argument: one starting with '-' would be read as an option.
    if (base_ref && !base_ref->empty() && base_ref->front() == '-') return error("base_ref may not start with '-'");
    GitProjectContext project = *context;
    if (auto refused = hold_project_folder(project)) return error(std::move(*refused));

    const std::string relative = "worktrees/" + short_desc;
    const std::string branch = "wt/" + short_desc;
    const fs::path dir = fs::path(project.working_dir) / relative;
    // Checked before git runs, since git would follow a link and write the checkout at its target.
    if (leads_out(project.working_dir, dir)) return error(leads_out_error(dir));
    // These three facts must be taken before git runs, as they limit what the undo may delete. If
    // "wt/fix-1" exists already, `-b` makes git fail, and had_branch then keeps that branch from
    // being deleted.
    const bool dir_existed = exists_no_follow(dir);
    const bool parent_existed = exists_no_follow(dir.parent_path());
    const bool had_branch = branch_exists(project, branch);

    GitOutput out;
    try {
        // The relative path is resolved in the folder git runs in.
        out = run_git(project, {"worktree", "add", relative, "-b", branch, base_ref.value_or("origin/master")});
    } catch (const std::exception& e) {
        // An exception does not mean that nothing happened: a run stopped part way can leave a
        // folder, a record and a branch.
        undo_creation(project, dir, dir_existed, parent_existed, branch, had_branch);
        return error(e.what());
    }
    if (out.exit_code != 0) {
        undo_creation(project, dir, dir_existed, parent_existed, branch, had_branch);
        return error(failure("add", out));
    }
    // A link put in place while git ran is caught here, and what git made is taken back.
    if (leads_out(project.working_dir, dir)) {
        undo_creation(project, dir, dir_existed, parent_existed, branch, had_branch);
        return error(leads_out_error(dir));
    }

    const std::string path = utf8_lossy(dir.string());
    // A new worktree has no commits of its own, so its HEAD is also its base; the same value fills
    // both fields below. If it cannot be read, both stay empty.
    const std::string head = git_head_sha(path, project.run_as_user);
    wire::WorktreeInfo info{path, project_id, branch, head, head, false, std::nullopt, now_utc()};
    // Without a database the worktree is still made, and later listings show it with the default
    // values.
    if (database) {
        try {
            db::db_save_worktree(*database,
                                 {info.path, project_id, info.branch, info.base_sha, info.created_at, std::nullopt});
        } catch (const std::exception& e) {
            // Its base and time would be lost on the next listing: what is not stored is not made.
            log::warn(log_target::projects, "failed to persist worktree to DB", {{"path", path}, {"error", e}});
            undo_creation(project, dir, dir_existed, parent_existed, branch, had_branch);
            return error(e.what());
        }
    }
    return sm::WorktreeCreated{std::move(info)};
}

wire::Answer<wire::ClientMessageKind::RemoveWorktree> remove_worktree(const Uuid& project_id,
                                                                      const std::optional<GitProjectContext>& context,
                                                                      const std::shared_ptr<db::Database>& database,
                                                                      const std::string& path, bool force) {
    auto error = [&](std::string m) { return sm::WorktreeError{project_id, std::move(m)}; };
    if (!context) return error(project_not_found(project_id));
    GitProjectContext project = *context;
    if (auto refused = hold_project_folder(project)) return error(std::move(*refused));
    // A relative path names a place in the project, never one relative to the daemon.
    const std::string resolved = fs::path(path).is_absolute() ? path : (fs::path(project.working_dir) / path).string();
    // The canonical key serves the comparisons, while git and the database get the path as the
    // client wrote it or joined to the project.
    const std::string key = canonicalize_or_keep(resolved);
    const std::string root_key = canonicalize_or_keep(project.working_dir);
    // The project's own folder is refused as well as anything outside it: "../other" in "/p" comes
    // out as "/other", which does not begin with "/p".
    if (same_path(key, root_key) ||
        !starts_with_path(fs::path(key).lexically_normal(), fs::path(root_key).lexically_normal()))
        return error("path is not a worktree inside this project");

    std::optional<std::string> branch;
    // The branch has to be read now, since a removed worktree is gone from the listing. If the
    // listing fails or does not hold the path, the branch stays unset, and both the merge check
    // and the branch deletion are passed over.
    if (auto listing = try_git(project, {"worktree", "list", "--porcelain"}); listing && listing->exit_code == 0) {
        if (auto listed = find_listed_worktree(parse_worktree_list(utf8_lossy(listing->stdout_bytes)), key))
            branch = listed->branch;
    }

    // Unmerged work on the branch survives unless the client asked to force: then nothing is
    // removed, so that a forced retry can still take both.
    if (!force && branch && !branch->empty() && branch_unmerged(project, *branch))
        return error("branch " + *branch +
                     " is not fully merged; the worktree and its branch were kept (remove with force to delete both)");

    // Without --force git itself refuses a worktree with modified or untracked files, and that
    // refusal reaches the client as an error.
    std::vector<std::string> args{"worktree", "remove"};
    if (force) args.push_back("--force");
    args.push_back(resolved);  // absolute, so never read as an option
    GitOutput out;
    try {
        out = run_git(project, std::move(args));
    } catch (const std::exception& e) {
        return error(e.what());
    }
    if (out.exit_code != 0) return error(failure("remove", out));

    std::optional<std::string> kept;
    if (branch && !branch->empty()) {
        // This comes after the removal because git does not delete a branch that is checked out in
        // a worktree. `-d` repeats git's own merge check, `-D` skips it.
        if (auto deleted = try_git(project, {"branch", force ? "-D" : "-d", "--", *branch});
            deleted && deleted->exit_code != 0) {
            log::warn(log_target::projects, "failed to delete worktree branch",
                      {{"branch", *branch}, {"stderr", trimmed(deleted->stderr_text)}});
            // Only when the branch gained commits since the check above.
            if (!force)
                kept = "worktree removed, but its branch " + *branch + " was kept: " + trimmed(deleted->stderr_text);
        }
    }
    if (database) {
        try {
            db::db_delete_worktree(*database, path);
            // Creation stores the absolute path, but a client may send "worktrees/fix-1"; the row
            // is deleted under both spellings.
            if (resolved != path) db::db_delete_worktree(*database, resolved);
        } catch (const std::exception& e) {
            // The worktree is already gone, so a row that cannot be deleted is only logged and
            // does not turn the answer into an error.
            log::warn(log_target::projects, "failed to delete worktree row from DB", {{"path", path}, {"error", e}});
        }
    }
    // Reported only now, after the row is deleted, because the worktree itself was removed even
    // though its branch stayed.
    if (kept) return error(std::move(*kept));
    return sm::WorktreeRemoved{project_id, path};
}

}  // namespace velk::projects::git
