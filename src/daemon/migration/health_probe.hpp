#pragma once
// After a cutover (or a rollback) the migration waits until the right daemon answers on loopback.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace velk::migration {

// How often the probe asks and how long it waits after each failed attempt.
struct ProbePace {
    int attempts = 30;
    std::chrono::milliseconds pause{1000};
};

// Asks GET /identify at the port of `config_path` up to 30 times, a second apart, until the
// answer names `version` (and `node_name` when given). Blocks; throws velk::Error.
void probe_daemon_health(const std::filesystem::path& config_path, const std::string& version,
                         const std::optional<std::string>& node_name, ProbePace pace = {});

}  // namespace velk::migration
