#pragma once
// Environment variables as the daemon reads them for a client's paths: the config's `env` table
// first (the account the sessions run as), then the daemon's own environment.
#include <optional>
#include <string>

namespace velk {

struct DaemonConfig;

// The config's `env` entry for `name`; an empty value counts as unset.
std::optional<std::string> config_env(const DaemonConfig& config, const char* name);
// The daemon's own environment variable `name`; an empty value counts as unset.
std::optional<std::string> process_env(const char* name);

}  // namespace velk
