#include "daemon/projects/git/git_account.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "daemon/projects/git/git_runner.hpp"
#include "daemon/projects/git/repository_files.hpp"
#include "platform/account_rights.hpp"
#include "platform/beneath_dir.hpp"
#include "util/error.hpp"

namespace velk::projects::git {

namespace fs = std::filesystem;

namespace {

// How deep submodules of submodules are looked through; one deeper counts as another account's.
constexpr int kSubmoduleDepth = 8;

// The account that controls the repository git would use in `dir`: the folder itself, else the
// first `.git` on the way up, as git looks for one, and the repository a `.git` file names.
std::optional<platform::UserIdentity> repository_controller(const fs::path& dir) {
    if (auto account = platform::account_in_control(dir)) return account;
    for (fs::path at = dir;; at = at.parent_path()) {
        const auto dot_git = at / ".git";
        struct stat st {};
        if (::lstat(dot_git.c_str(), &st) == 0) {
            if (auto account = platform::account_in_control(dot_git)) return account;
            if (auto target = gitfile_target(dot_git)) return platform::account_in_control(*target);
            return std::nullopt;
        }
        if (!at.has_relative_path()) return std::nullopt;
    }
}

// Git options that keep it out of every other repository and run no monitor. Given on the
// command line, they hold for every git it starts too, over any repository's own configuration.
const std::vector<std::string>& sealing_options() {
    static const std::vector<std::string> options{
        "-c", "core.fsmonitor=false",          "-c", "submodule.recurse=false",
        "-c", "fetch.recurseSubmodules=false", "-c", "push.recurseSubmodules=no",
        "-c", "status.submoduleSummary=false", "-c", "diff.submodule=short",
        "-c", "diff.ignoreSubmodules=dirty"};
    return options;
}

std::vector<std::string> sealed(std::vector<std::string> args) {
    const auto& options = sealing_options();
    args.insert(args.begin(), options.begin(), options.end());
    return args;
}

// Git in `dir` as `user`; the daemon's own git enters a held folder through its handle.
GitCommand command_in(const std::string& dir, const std::optional<std::string>& user, std::vector<std::string> args,
                      const platform::BeneathDir* held) {
    GitCommand command = build_git_command(dir, user, std::move(args));
    if (held && !user) command.working_dir = held->path_of(".");
    return command;
}

// A run of git for the look itself: sealed, its standard output when it succeeds.
std::optional<std::string> look(const std::string& dir, const std::optional<std::string>& user,
                                std::vector<std::string> args, const platform::BeneathDir* held = nullptr) {
    auto out = spawn_git_output(command_in(dir, user, sealed(std::move(args)), held), git_time_limit());
    if (out.exit_code != 0) return std::nullopt;
    return std::move(out.stdout_bytes);
}

// NUL-separated records.
std::vector<std::string> records_of(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        auto end = std::min(text.find('\0', at), text.size());
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Where an account other than root and `runs_as` could change a file or folder git working in
// `dir` (as `user`) takes configuration, hooks or attributes from (repository_files.hpp), and
// who; nothing where none could, or outside every repository, where git reads the daemon's own
// configuration only.
std::optional<platform::OtherControl> changeable_configuration(const std::string& dir, uid_t runs_as,
                                                               const std::optional<std::string>& user,
                                                               const platform::BeneathDir* held) {
    std::error_code ec;
    const fs::path at = fs::absolute(dir, ec).lexically_normal();
    if (ec) return std::nullopt;
    auto repository = find_repository(at);
    if (!repository) return std::nullopt;
    for (const auto& entry : repository->entries)
        if (auto other = platform::controlled_beside(entry, runs_as)) return other;
    // What the configuration itself reads and names, once nobody else can change what names it.
    auto listing = look(dir, user, {"config", "--list", "--show-origin", "--includes", "-z"}, held);
    if (!listing) return std::nullopt;
    std::optional<fs::path> home;
    if (user) {
        if (auto account = platform::lookup_user_identity(*user)) home = account->home;
    } else if (const char* value = std::getenv("HOME"); value && *value) {
        home = fs::path(value);
    }
    for (const auto& file : configured_files(*listing, repository->top, home))
        if (auto other = platform::controlled_beside(file, runs_as)) return other;
    return std::nullopt;
}

class ForeignLook {
public:
    ForeignLook(const std::optional<std::string>& user, uid_t uid) : user_(user), uid_(uid) {}

    // The submodule paths of the repository whose work tree is `top` through which git could
    // reach another account's repository; nothing when the index cannot be read.
    std::optional<std::vector<std::string>> dangerous_gitlinks(const std::string& top, int depth) const {
        auto index = look(top, user_, {"ls-files", "--stage", "-z"});
        if (!index) return std::nullopt;
        std::vector<std::string> found;
        for (const auto& record : records_of(*index)) {
            const auto tab = record.find('\t');
            if (!record.starts_with("160000 ") || tab == std::string::npos) continue;
            const std::string path = record.substr(tab + 1);
            if ((found.empty() || found.back() != path) && reaches_foreign(fs::path(top) / path, depth))
                found.push_back(path);
        }
        return found;
    }

private:
    bool foreign(const fs::path& path) const { return platform::controlled_beside(path, uid_).has_value(); }

    // Whether git looking into the submodule checked out at `sub` could run what another
    // account configured: its folder, `.git` or repository is theirs, or they could change a file
    // of its configuration, or one of its own submodules is so.
    bool reaches_foreign(const fs::path& sub, int depth) const {
        const fs::path dot_git = sub / ".git";
        if (foreign(dot_git)) return true;
        struct stat st {};
        if (::stat(dot_git.c_str(), &st) != 0) return false;  // not checked out: git does not look into it
        if (S_ISREG(st.st_mode) ? !gitfile_target(dot_git) : !S_ISDIR(st.st_mode)) return true;
        if (changeable_configuration(sub.string(), uid_, user_, nullptr)) return true;
        if (depth == 0) return true;
        auto inner = dangerous_gitlinks(sub.string(), depth - 1);
        return !inner || !inner->empty();
    }

    const std::optional<std::string>& user_;
    uid_t uid_;
};

// Where git could reach another account's repository from `dir`: the work tree's top and the
// submodules that lead there (none: nowhere).
struct ForeignReach {
    std::string top;
    std::vector<std::string> gitlinks;
};

std::optional<ForeignReach> foreign_reach(const std::string& dir, const std::optional<std::string>& user,
                                          const platform::BeneathDir* held) {
    uid_t uid = ::geteuid();
    if (user) {
        auto account = platform::lookup_user_identity(*user);
        if (!account) return std::nullopt;  // building the command says why
        uid = account->uid;
    }
    auto top = look(dir, user, {"rev-parse", "--show-toplevel"}, held);
    if (!top) return std::nullopt;  // no repository: nothing to look into
    while (!top->empty() && (top->back() == '\n' || top->back() == '\r')) top->pop_back();
    if (top->empty()) return std::nullopt;
    auto gitlinks = ForeignLook(user, uid).dangerous_gitlinks(*top, kSubmoduleDepth);
    if (gitlinks && gitlinks->empty()) return std::nullopt;
    // An index that cannot be read is taken as leading anywhere.
    return ForeignReach{*top, gitlinks.value_or(std::vector<std::string>{})};
}

// Commands that never look at a work tree or into another repository.
bool keeps_to_the_repository(const std::vector<std::string>& args) {
    static const std::set<std::string> plain{"rev-parse", "show-ref", "merge-base", "rev-list", "merge-tree", "branch"};
    if (args.empty()) return true;
    if (plain.contains(args[0])) return true;
    return args[0] == "worktree" && args.size() > 1 && (args[1] == "list" || args[1] == "prune");
}

// What the subcommand itself is told, after its name.
void seal_subcommand(std::vector<std::string>& args) {
    if (args.empty()) return;
    const std::string& command = args[0];
    if (command == "status" || command == "diff")
        args.insert(args.begin() + 1, "--ignore-submodules=dirty");
    else if (command == "pull" || command == "push")
        args.insert(args.begin() + 1, "--no-recurse-submodules");
}

GitOutput spawn(const std::string& dir, const std::optional<std::string>& user, std::vector<std::string> args,
                const std::vector<std::pair<std::string, std::string>>& extra_env, std::chrono::milliseconds limit,
                const platform::BeneathDir* held) {
    GitCommand command = command_in(dir, user, std::move(args), held);
    command.env.insert(command.env.end(), extra_env.begin(), extra_env.end());
    return spawn_git_output(command, limit);
}

// `git add` looks into every submodule its paths name, whatever it is told: those that lead to
// another account's repository are left out of it and staged with `update-index`, which reads
// only the commit their repository names.
GitOutput sealed_add(const std::string& dir, const std::optional<std::string>& user, std::vector<std::string> args,
                     const ForeignReach& reach, const std::vector<std::pair<std::string, std::string>>& extra_env,
                     std::chrono::milliseconds limit, const platform::BeneathDir* held) {
    const auto dashes = std::find(args.begin(), args.end(), "--");
    std::vector<std::string> named;
    if (dashes != args.end()) {
        std::vector<std::string> listing{"ls-files", "-z", "--full-name", "--"};
        listing.insert(listing.end(), dashes + 1, args.end());
        if (auto listed = look(dir, user, std::move(listing), held))
            for (auto& path : records_of(*listed))
                if (std::find(reach.gitlinks.begin(), reach.gitlinks.end(), path) != reach.gitlinks.end())
                    named.push_back(std::move(path));
    }
    if (dashes == args.end()) args.push_back("--");
    for (const auto& gitlink : reach.gitlinks) args.push_back(":(top,exclude,literal)" + gitlink);
    GitOutput added = spawn(dir, user, sealed(std::move(args)), extra_env, limit, held);
    if (added.exit_code != 0 || named.empty()) return added;
    std::vector<std::string> update{"update-index", "--add", "--remove", "--"};
    update.insert(update.end(), named.begin(), named.end());
    GitOutput updated = spawn(reach.top, user, sealed(std::move(update)), extra_env, limit, nullptr);
    return updated.exit_code != 0 ? updated : added;
}

// Whether git for `user` (none: the daemon itself) runs as root.
bool runs_as_root(const std::optional<std::string>& user) {
    if (!user) return true;
    auto account = platform::lookup_user_identity(*user);
    return account && account->uid == 0;
}

// Root's git takes what a repository's configuration names for root's own: hooks, a monitor, an
// external diff, an ssh command. So it works in no repository another account could change.
void refuse_others_configuration(const std::string& dir, const platform::BeneathDir* held) {
    auto other = changeable_configuration(dir, 0, std::nullopt, held);
    if (!other) return;
    throw ForeignConfiguration("git was not run in " + dir + ": " + other->entry.string() + " can be changed by " +
                               other->who +
                               ", and root's git runs what a repository's configuration names; make it root's alone "
                               "(owned by root, not writable by its group or others) or name the account git is to "
                               "run as (a run-as user)");
}

}  // namespace

std::optional<std::string> repository_account(const std::string& working_dir) {
    if (::geteuid() != 0) return std::nullopt;
    std::error_code ec;
    const auto dir = fs::absolute(working_dir, ec).lexically_normal();
    if (ec) return std::nullopt;
    auto account = repository_controller(dir);
    if (!account) return std::nullopt;
    if (account->name.empty())
        throw Error("git was not run in " + working_dir + ": it belongs to user id " + std::to_string(account->uid) +
                    ", which is no account of this machine");
    return account->name;
}

std::optional<std::string> git_account(const std::string& working_dir, const std::optional<std::string>& named) {
    return named ? named : repository_account(working_dir);
}

std::optional<platform::OtherControl> others_git_configuration(const std::string& working_dir) {
    return changeable_configuration(working_dir, 0, std::nullopt, nullptr);
}

GitOutput run_git_as(const std::string& working_dir, const std::optional<std::string>& user,
                     std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& extra_env,
                     std::chrono::milliseconds limit, const platform::BeneathDir* held) {
    if (::geteuid() == 0 && runs_as_root(user)) refuse_others_configuration(working_dir, held);
    if (keeps_to_the_repository(args)) return spawn(working_dir, user, std::move(args), extra_env, limit, held);
    const auto reach = foreign_reach(working_dir, user, held);
    if (!reach) return spawn(working_dir, user, std::move(args), extra_env, limit, held);
    if (args[0] == "add") return sealed_add(working_dir, user, std::move(args), *reach, extra_env, limit, held);
    seal_subcommand(args);
    return spawn(working_dir, user, sealed(std::move(args)), extra_env, limit, held);
}

}  // namespace velk::projects::git
