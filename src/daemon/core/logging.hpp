#pragma once
// Process-wide log set-up: the filter, the rotating "velkd.log" and (console mode) stderr.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/core/log_filter.hpp"

namespace velk::log {

// Where the log set-up looks for its inputs; each is absent when it could not be determined.
struct LogSetup {
    bool is_service = false;
    std::optional<std::filesystem::path> data_dir;  // created by the caller when possible
    std::optional<std::filesystem::path> config_dir;
    std::optional<std::string> filter_text;  // the filter to install; the default filter when absent
};

// The environment variable that, when set, gives the filter (it wins over `log_filter`).
inline constexpr const char* kFilterEnvVar = "SPDLOG_LEVEL";

// Installs the logger once per process. Never fails: without a log file it logs to stderr.
void init_logging(const LogSetup& setup);

// Routes spdlog's default logger (used directly by some modules) through this log, under the
// target "velk_daemon". Call first thing in main; init_logging keeps it.
void install_spdlog_bridge();
// Waits (at most a few seconds) until every line logged so far is in the log file.
void flush_logging();

// Writes "Error: <message>" to standard error, the way a process that cannot go on ends; in the
// journal every line of it carries the error priority, as logged errors do. The log file, once
// open, gets it too as an error line, after every line logged before it.
void write_fatal_error(std::string_view message);

// Replaces the filter (tests, and a later config reload).
void set_filter(LogFilter filter);
// The filter in force.
LogFilter current_filter();

// Sees every event that passes the filter, as "<message> k=v …" (how tests read the log).
using Observer = std::function<void(Level level, std::string_view target, std::string_view text)>;
// Installs `observer` (an empty one removes it).
void set_observer(Observer observer);

}  // namespace velk::log
