#pragma once
// What every git request of a project shares: where the project lives and whom git runs as,
// the command line, the one-line summary of git's output, the relative-path rule and the run
// of a repository-changing action.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/project_roots.hpp"
#include "daemon/projects/git/git_account.hpp"
#include "daemon/projects/git/git_process.hpp"
#include "util/uuid.hpp"
#include "wire/answer.hpp"
#include "wire/server_message.hpp"
#include "wire/types.hpp"

namespace velk {
class ClusterLink;
}

namespace velk::projects {
class ProjectRegistry;
}

namespace velk::projects::git {

struct GitProjectContext {
    std::string working_dir;  // as stored, not canonicalised
    std::optional<std::string> run_as_user;
    // Who owned the project's folder when it was recorded.
    RecordedOwner owner;
    // The folder as the request holds it (hold_project_folder) and where it is now; else git
    // runs in `working_dir` by its path.
    std::shared_ptr<const platform::BeneathDir> held;
    std::string held_path;
};

// The project's directory, its run-as user on this node (the node's own entry when the daemon is
// clustered, else "*") and the owner `roots` knows its folder by; nothing when the project is
// unknown.
std::optional<GitProjectContext> git_project_context(const ProjectRegistry& registry, const ClusterLink* cluster,
                                                     const ProjectRoots* roots, const Uuid& project_id);

// Opens the project's folder as a file request does (open_project_folder: no other account's
// link on the way, held to its recorded owner) and holds it in `context` for the git runs of the
// request; nothing to do when it is held. Where it cannot be, the request's error:
// "working_dir does not exist: <dir>", "project root unavailable: <why>", or "project root <dir>
// is not the directory the project was made with".
std::optional<std::string> hold_project_folder(GitProjectContext& context);

// "project <id> not found".
std::string project_not_found(const Uuid& project_id);

// How long one git run may take before its process group is killed.
std::chrono::milliseconds git_time_limit();
void set_git_time_limit(std::chrono::milliseconds limit);

// `git` in the working directory, or the run-as helper with the user, directory, `git` and the
// arguments. Fixed locale and no terminal prompts. Throws velk::Error
// "failed to wrap git in run-as-user: …" when the helper refuses.
GitCommand build_git_command(const std::string& working_dir, const std::optional<std::string>& run_as_user,
                             std::vector<std::string> args);

// Runs git as the project's run-as user or else the repository's account (run_git_as); throws
// the builder's or the runner's error.
GitOutput run_git(const GitProjectContext& context, std::vector<std::string> args,
                  std::vector<std::pair<std::string, std::string>> extra_env = {});

// The first non-blank line of stdout, else of stderr, else the default text, trimmed.
std::string git_output_summary(std::string_view stdout_bytes, std::string_view stderr_text,
                               std::string_view default_text);

// "path escapes project root" for an absolute path or one with a ".." component; nothing when
// the path stays below the root. Never touches the file system.
std::optional<std::string> ensure_relative_inside_root(std::string_view path);

// Looks the project up, checks its directory, runs git with the action environment and forms
// GitActionResult or GitActionError.
std::variant<wire::server_message::GitActionResult, wire::server_message::GitActionError> run_git_action(
    const Uuid& project_id, const std::optional<GitProjectContext>& context, std::vector<std::string> args,
    std::string_view default_message, wire::GitAction action);

}  // namespace velk::projects::git
