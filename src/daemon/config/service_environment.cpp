#include "daemon/config/service_environment.hpp"

#include "daemon/config/config_log.hpp"

namespace velk {

void apply_service_user_environment(DaemonConfig& config, const std::filesystem::path& config_path) {
    apply_service_user_environment(
        config, platform::service_user_for_config(config_path, platform::running_as_system_service()));
}

void apply_service_user_environment(DaemonConfig& config, const std::optional<platform::ServiceUser>& user) {
    if (!user) return;
    std::string home = user->home.string();
    config_log::info("auto-detected user profile from config path (running as service)", {{"user_profile", home}});
    // A configured entry keeps its value; PATH is left to the service's own environment.
    config.env.try_emplace("HOME", home);
    config.env.try_emplace("USER", user->name);
    config.env.try_emplace("LOGNAME", user->name);
}

}  // namespace velk
