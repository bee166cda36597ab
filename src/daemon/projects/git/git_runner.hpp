#pragma once
// What every git request of a project shares: where the project lives and whom git runs as,
// the command line, the one-line summary of git's output, the relative-path rule and the run
// of a repository-changing action.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/projects/git/git_account.hpp"
#include "daemon/projects/git/git_process.hpp"
#include "util/uuid.hpp"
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
};

// The project's directory and its run-as user on this node (the node's own entry when the daemon
// is clustered, else "*"); nothing when the project is unknown.
std::optional<GitProjectContext> git_project_context(const ProjectRegistry& registry, const ClusterLink* cluster,
                                                     const Uuid& project_id);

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
wire::ServerMessage run_git_action(const Uuid& project_id, const std::optional<GitProjectContext>& context,
                                   std::vector<std::string> args, std::string_view default_message,
                                   wire::GitAction action);

}  // namespace velk::projects::git
