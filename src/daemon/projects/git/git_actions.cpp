/*
 * Turns requests to commit, push, pull, stage and unstage into git argument lists and passes them
 * to run_git_action, which runs git and shapes the reply. Stage and unstage go through a shared
 * helper that checks their paths first. A refusal found here comes back as a GitActionError
 * without git being started. The success text handed along is only a fallback, since the reply
 * prefers the first line git itself printed.
 */
#include "daemon/projects/git/git_actions.hpp"

#include "util/utf8.hpp"

namespace velk::projects::git {

namespace sm = wire::server_message;
using wire::GitAction;

namespace {

// Runs `args` on the given paths, all or nothing: the loop finishes before git starts, so one
// refused path among ten leaves the index untouched.
std::variant<sm::GitActionResult, sm::GitActionError> run_git_paths_action(
    const Uuid& project_id, const std::optional<GitProjectContext>& context, const std::vector<std::string>& paths,
    std::vector<std::string> args, const std::string& message, GitAction action) {
    if (paths.empty()) return sm::GitActionError{project_id, action, "no files selected"};
    for (const auto& path : paths)
        if (auto refused = ensure_relative_inside_root(path)) return sm::GitActionError{project_id, action, *refused};
    // Paths only ever follow "--", so none can be read as an option.
    args.push_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
    return run_git_action(project_id, context, std::move(args), message, action);
}

}  // namespace

// The message is trimmed before the test, so one of spaces and line breaks counts as empty, and "
// fix typo \n" is committed as "fix typo". -m takes the next argument whole, so a message that
// begins with a dash is still read as the message.
wire::Answer<wire::ClientMessageKind::GitCommit> git_commit(const Uuid& project_id,
                                                            const std::optional<GitProjectContext>& context,
                                                            const std::string& message) {
    std::string trimmed(trim_unicode_space(message));
    if (trimmed.empty()) return sm::GitActionError{project_id, GitAction::Commit, "commit message cannot be empty"};
    return run_git_action(project_id, context, {"commit", "-m", trimmed}, "Commit created", GitAction::Commit);
}

wire::Answer<wire::ClientMessageKind::GitPush> git_push(const Uuid& project_id,
                                                        const std::optional<GitProjectContext>& context) {
    return run_git_action(project_id, context, {"push"}, "Push complete", GitAction::Push);
}

// With --ff-only git refuses when the branches have diverged, so a pull never creates a merge
// commit.
wire::Answer<wire::ClientMessageKind::GitPull> git_pull(const Uuid& project_id,
                                                        const std::optional<GitProjectContext>& context) {
    return run_git_action(project_id, context, {"pull", "--ff-only"}, "Pull complete", GitAction::Pull);
}

wire::Answer<wire::ClientMessageKind::GitStage> git_stage(const Uuid& project_id,
                                                          const std::optional<GitProjectContext>& context,
                                                          const std::vector<std::string>& paths) {
    // The count is the number of paths in the request, so a folder counts as one however many
    // files it holds.
    return run_git_paths_action(project_id, context, paths, {"add"},
                                "Staged " + std::to_string(paths.size()) + " file(s)", GitAction::Stage);
}

// restore --staged resets the index entry and leaves the file in the work tree as it is.
wire::Answer<wire::ClientMessageKind::GitUnstage> git_unstage(const Uuid& project_id,
                                                              const std::optional<GitProjectContext>& context,
                                                              const std::vector<std::string>& paths) {
    return run_git_paths_action(project_id, context, paths, {"restore", "--staged"},
                                "Unstaged " + std::to_string(paths.size()) + " file(s)", GitAction::Unstage);
}

}  // namespace velk::projects::git
