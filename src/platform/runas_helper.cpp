#include "platform/runas_helper.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/os_users.hpp"
#include "platform/pty.hpp"
#include "platform/user_environment.hpp"
#include "util/error.hpp"

namespace velk::platform {

std::optional<std::filesystem::path> own_executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

std::optional<std::filesystem::path> find_runas_helper() {
    if (auto dir = own_executable_dir()) {
        auto beside = *dir / kRunasHelperName;
        struct stat st {};
        if (::lstat(beside.c_str(), &st) == 0) return beside;
    }
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    if (auto found = find_program(kRunasHelperName, path)) return std::filesystem::path(*found);
    return std::nullopt;
}

std::string find_cli_on_path() {
    if (auto dir = own_executable_dir()) {
        auto beside = *dir / kCliName;
        struct stat st {};
        if (::lstat(beside.c_str(), &st) == 0) return beside.string();
    }
    if (const char* path = std::getenv("PATH")) {
        std::string list = path;
        std::size_t start = 0;
        while (start <= list.size()) {
            std::size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            if (end > start) {
                auto candidate = std::filesystem::path(list.substr(start, end - start)) / kCliName;
                struct stat st {};
                if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate.string();
            }
            start = end + 1;
        }
    }
    return kCliName;
}

RunAsCommand runas_helper_path(const std::string& user, const std::string& program,
                               const std::vector<std::string>& args, const std::string& working_dir) {
    if (!is_known_os_user(user)) {
        throw Error("run-as user '" + user + "' does not exist on " + local_host_name() +
                    ". Pick a user that exists on this node (Projects > Run as), or clear "
                    "default_session_user in its config.");
    }
    auto helper = find_runas_helper();
    if (!helper) {
        throw Error(
            "velk-runas.exe not found next to velkd.exe or on PATH - reinstall the daemon to deploy the "
            "run-as-user helper");
    }
    RunAsCommand out{helper->string(), {user, working_dir, program}, std::nullopt};
    out.args.insert(out.args.end(), args.begin(), args.end());
    if (is_other_account(user)) out.environment = account_environment(user);
    return out;
}

}  // namespace velk::platform
