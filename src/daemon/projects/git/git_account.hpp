#pragma once
// Whom git runs as, and what it may reach from there: the one choice that project git and team
// git share. Git runs the configuration, hooks, filters and monitors of every repository it works
// in, a submodule it looks into included, with the rights of whoever runs it; so it runs as the
// account that controls the repository, never as root in a repository another account could
// change, and never looks into a repository of yet another account.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/projects/git/git_process.hpp"
#include "util/error.hpp"

namespace velk::platform {
class BeneathDir;
struct OtherControl;
}  // namespace velk::platform

namespace velk::projects::git {

// Root's git was not run in a repository another account could change; the message names the
// file or folder, who could change it, and what to do.
class ForeignConfiguration : public Error {
public:
    using Error::Error;
};

// Whom git runs as in `working_dir` when the work names nobody: nobody but the daemon itself,
// unless the daemon is root and another account controls the folder or the repository git finds
// from there; then that account. Throws velk::Error when that owner is a user id without an
// account.
std::optional<std::string> repository_account(const std::string& working_dir);

// The account the work names, else repository_account.
std::optional<std::string> git_account(const std::string& working_dir, const std::optional<std::string>& named);

// Where an account other than root could change a file or folder root's git working in
// `working_dir` would take configuration, hooks or attributes from, as run_git_as judges it, and
// who; nothing where none could, or outside every repository.
std::optional<platform::OtherControl> others_git_configuration(const std::string& working_dir);

// Runs git as `user` (build_git_command; none: the daemon itself) in `working_dir`, which the
// daemon's own git enters through `held` when given (the folder as a request opened it). Git as
// root is not run where another account than root could change a file or folder git takes
// configuration, hooks or attributes from (platform::controlled_beside: owned by it, or writable
// by it, its group or an access list): that throws ForeignConfiguration. Where the repository
// holds a submodule, at any depth, whose folder, `.git`, git directory or configuration another
// account than root and `user` could change so (git asks who owns a repository it finds, never
// one it looks into), git runs with no file-system monitor and never enters another repository:
// no look into a submodule's work tree, no recursion into submodules, and such a submodule is
// staged from what its repository names as its commit. Throws as build_git_command and
// spawn_git_output do.
GitOutput run_git_as(const std::string& working_dir, const std::optional<std::string>& user,
                     std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& extra_env,
                     std::chrono::milliseconds limit, const platform::BeneathDir* held = nullptr);

}  // namespace velk::projects::git
