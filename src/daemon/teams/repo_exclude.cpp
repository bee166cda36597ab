#include "daemon/teams/repo_exclude.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/teams/worker_checkout.hpp"
#include "platform/beneath_dir.hpp"
#include "util/error.hpp"

namespace velk::teams {

namespace {

// A pattern as git reads it, for comparing: without the slashes that anchor or mark a directory.
std::string bare(std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    const auto last = line.find_last_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    std::string_view p = line.substr(first, last - first + 1);
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return std::string(p);
}

uid_t owner_of(const platform::BeneathDir& dir) {
    struct stat st {};
    if (::fstat(dir.fd(), &st) != 0) throw Error("cannot tell who owns a directory");
    return st.st_uid;
}

}  // namespace

std::optional<std::string> with_team_patterns(const std::optional<std::string>& exclude) {
    std::set<std::string> present;
    const std::string text = exclude.value_or("");
    for (std::size_t at = 0; at < text.size();) {
        auto nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        present.insert(bare(std::string_view(text).substr(at, nl - at)));
        at = nl + 1;
    }
    std::string added;
    for (auto pattern : kTeamFilePatterns)
        if (!present.contains(bare(pattern))) added.append(pattern).push_back('\n');
    if (added.empty()) return std::nullopt;
    std::string out = text;
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    return out + "# velkd: files of its teams (snapshots, skills, agent settings, worker checkouts)\n" + added;
}

void exclude_team_files(const std::string& dir, const std::optional<std::string>& user) {
    try {
        const auto found = run_git_for_merge(dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, user);
        if (!found.success) return;  // no repository
        const std::string& common = found.stdout_text;
        if (!std::filesystem::path(common).is_absolute()) return;
        // The repository says where its git directory is: it is written only when it belongs to
        // the account whose folder this is, and no other account's link is followed to it.
        auto folder = platform::BeneathDir::open_along_own_links(dir);
        auto git_dir = platform::BeneathDir::open_along_own_links(common);
        if (owner_of(git_dir) != owner_of(folder)) {
            log::warn(log_target::teams,
                      "not naming team files in .git/info/exclude: the git directory is another account's",
                      {{"dir", dir}, {"git_dir", common}});
            return;
        }
        git_dir.give_created_to_directory_owner();
        // Members of one daemon start side by side; each reads what the one before wrote.
        static std::mutex one_at_a_time;
        std::lock_guard lock(one_at_a_time);
        auto text = with_team_patterns(git_dir.read_file({"info", "exclude"}));
        if (!text) return;
        git_dir.create_directories({"info"});
        git_dir.replace_file({"info", "exclude"}, *text);
        log::info(log_target::teams, "named team files in the repository's .git/info/exclude", {{"git_dir", common}});
    } catch (const std::exception& e) {
        log::warn(log_target::teams, "failed to name team files in .git/info/exclude", {{"dir", dir}, {"error", e}});
    }
}

}  // namespace velk::teams
