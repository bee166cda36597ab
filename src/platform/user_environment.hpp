#pragma once
// The user a system service works for: when the daemon runs as root and its configuration lives
// in another user's home, that user's name and home directory.
#include <filesystem>
#include <optional>
#include <string>

namespace velk::platform {

struct ServiceUser {
    std::string name;
    std::filesystem::path home;
};

// Looks the components of `config_path` up as account names (getpwnam) and takes the first
// non-root account whose home directory holds the path. Nothing unless `running_as_service`.
std::optional<ServiceUser> service_user_for_config(const std::filesystem::path& config_path,
                                                   bool running_as_service);
// Whether this process runs as a system service (effective uid 0).
bool running_as_system_service();

}  // namespace velk::platform
