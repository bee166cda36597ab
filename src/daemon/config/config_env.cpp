/*
 * Reads one variable from the config or the process, returning an owned copy; trying the first
 * source before the second is left to the caller.
 */
#include "daemon/config/config_env.hpp"

#include <cstdlib>

#include "daemon/config/daemon_config.hpp"

namespace velk {

std::optional<std::string> config_env(const DaemonConfig& config, const char* name) {
    auto it = config.env.find(name);
    if (it != config.env.end() && !it->second.empty()) return it->second;
    return std::nullopt;
}

std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (v && *v) return std::string(v);
    return std::nullopt;
}

}  // namespace velk
