#pragma once
// The user a system service works for: when the daemon runs as root and its configuration lives
// in another user's home, that user's name and home directory. And the environment a program
// started as another account begins with.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::platform {

struct ServiceUser {
    std::string name;
    std::filesystem::path home;
};

// Looks the components of `config_path` up as account names (getpwnam) and takes the first
// non-root account whose home directory holds the path. Nothing unless `running_as_service`.
std::optional<ServiceUser> service_user_for_config(const std::filesystem::path& config_path, bool running_as_service);
// Whether this process runs as a system service (effective uid 0).
bool running_as_system_service();

// Whether `user` names an account other than this process's (an unknown name is another).
bool is_other_account(const std::string& user);

// What a login of `user` starts with, as "NAME=value" entries: HOME, USER, LOGNAME and SHELL of
// the account, PATH as /etc/login.defs gives it, then /etc/environment and /etc/default/locale.
// None of this process's own variables, which may hold its secrets. Empty for an unknown user.
std::vector<std::string> account_environment(const std::string& user);

// The assignments of an environment file such as /etc/environment: NAME=value lines, an
// optional leading "export ", the value without the quotes around it; comments, blank lines
// and lines without a name are skipped.
std::vector<std::pair<std::string, std::string>> parse_environment_file(std::string_view text);

}  // namespace velk::platform
