#pragma once
// Gives sessions of a daemon that runs as a system service the environment of the user whose
// configuration it uses (HOME, USER, LOGNAME), never replacing entries the configuration has.
#include <filesystem>
#include <optional>

#include "daemon/config/daemon_config.hpp"
#include "platform/user_environment.hpp"

namespace velk {

void apply_service_user_environment(DaemonConfig& config, const std::filesystem::path& config_path);
void apply_service_user_environment(DaemonConfig& config, const std::optional<platform::ServiceUser>& user);

}  // namespace velk
