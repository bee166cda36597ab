#include "daemon/app/private_data_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "platform/beneath_dir.hpp"
#include "platform/unique_fd.hpp"
#include "util/private_files.hpp"

namespace velk {

namespace fs = std::filesystem;

namespace {

void warn_made_private(const char* what, const fs::path& path, mode_t was) {
    log::warn(log_target::daemon, std::string(what) + " was open to other accounts - made private to its owner",
              {{"path", path}, {"old_mode", mode_text(was)}, {"mode", mode_text(was & 07700)}});
}

void warn_left_open(const fs::path& path, const std::string& error) {
    log::warn(log_target::daemon, "data directory entry is open to other accounts and could not be made private",
              {{"path", path}, {"error", error}});
}

}  // namespace

void make_data_dir_private(const fs::path& dir) {
    platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        warn_left_open(dir, std::error_code(errno, std::generic_category()).message());
        return;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        if (::fchmod(fd.get(), st.st_mode & 07700) == 0)
            warn_made_private("data directory", dir, st.st_mode & 07777);
        else
            warn_left_open(dir, std::error_code(errno, std::generic_category()).message());
    }
    // The log and its older files, the database and its journals, the lock, the digest cache:
    // whatever lies directly in it is the daemon's.
    std::vector<std::string> names;
    try {
        names = platform::entry_names(fd.get());
    } catch (const platform::BeneathError& e) {
        warn_left_open(dir, e.message());
        return;
    }
    const std::string held = "/proc/self/fd/" + std::to_string(fd.get()) + "/";
    for (const auto& name : names) {
        const fs::path shown = dir / name;
        try {
            // Through the folder judged above; a link in it is not followed.
            if (auto was = make_file_private(held + name)) warn_made_private("data file", shown, *was);
        } catch (const std::system_error& e) {
            warn_left_open(shown, e.code().message());
        }
    }
}

}  // namespace velk
