/*
 * Copies the test programs into a directory other accounts can enter, after checking the path down
 * to it. The check reads the mode of each directory from the root on, and a closed one stops the
 * copying with an exception that names it.
 */
#include "support/reachable_programs.hpp"

#include <sys/stat.h>

#include <stdexcept>

#include "support/test_support.hpp"

namespace velk::test {

namespace fs = std::filesystem;

std::string unreachable_by_others(const fs::path& dir) {
    const fs::path absolute = fs::absolute(dir);
    fs::path at;
    for (const auto& part : absolute) {
        // Grows the path a part at a time: "/tmp/a" is checked as "/", "/tmp" and "/tmp/a".
        at /= part;
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0) break;  // made later, with the mode it is given then
        // Passing through needs only the execute bit: 0711 is enough, 0700 is not.
        if ((st.st_mode & S_IXOTH) == 0) return at.string() + " lets no other account through";
    }
    return {};
}

ReachablePrograms copy_programs_for_other_accounts(const fs::path& dir) {
    fs::create_directories(dir);
    // Set explicitly because the umask may have cut the mode at creation, and before the check
    // below, which covers `dir` itself.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    if (auto why = unreachable_by_others(dir); !why.empty()) throw std::runtime_error(why);
    const fs::path built = fs::path(VELKD_BINARY).parent_path();
    const auto copy = [&](const fs::path& from, const std::string& name) {
        const fs::path to = dir / name;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
        return to;
    };
    ReachablePrograms out;
    out.daemon = copy(VELKD_BINARY, fs::path(VELKD_BINARY).filename().string());
    copy(VELK_RUNAS_BINARY, fs::path(VELK_RUNAS_BINARY).filename().string());
    out.velk = copy(built / "velk", "velk");
    out.stand_in = copy(kStandIn, "stand_in_agent.py");
    return out;
}

}  // namespace velk::test
