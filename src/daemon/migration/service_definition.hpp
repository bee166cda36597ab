#pragma once
// What the migration knows about the daemon's service under systemd: the queries and commands
// (through systemctl), capturing the old unit with its drop-ins, and writing a unit back.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/migration/migration_records.hpp"
#include "daemon/migration/service_backup.hpp"

namespace velk::migration {

// systemctl show UNIT --property=NAME --value, trimmed. Throws velk::Error.
std::string systemctl_show_property(const std::string& unit, const std::string& property);
// nullopt when systemd does not know the unit; its file, or "systemd:" + unit without one.
std::optional<std::string> systemd_unit_location(const std::string& unit);
bool find_on_path(const std::string& program);
// Careful writer for files outside the daemon's state: same content is left alone, different
// content is refused, a new file goes through a flushed temporary sibling.
void write_host_file(const std::filesystem::path& target, const std::string& content);
std::vector<ServiceDropIn> read_systemd_drop_ins(const std::string& value);

// The old service as installed, as indented JSON text.
std::string snapshot_service_definition(const std::string& platform);
// (was enabled, was running) of the first artifact with `role`.
std::pair<bool, bool> load_service_snapshot(const std::vector<ArtifactRecord>& artifacts, ArtifactRole role);
// Whether the stored snapshot of `role` names a managed service (false for "standalone").
bool snapshot_is_managed(const std::vector<ArtifactRecord>& artifacts, ArtifactRole role);

struct ApplyMode {
    bool rollback = false;
    bool force = false;
};
void apply_service_definition(const std::string& snapshot, bool new_service, const MigrationJournal& journal,
                              ApplyMode mode);
// Throws the collision a rollback's restore of `snapshot` would meet, before anything is changed.
void check_service_definition_restore(const std::string& snapshot, bool force);
void stash_service_definition(const MigrationJournal& journal, const std::filesystem::path& path,
                              const std::string& expected, bool force);

// systemd service commands by service name ("velkd"); a missing "pelorad" counts as stopped/disabled.
void stop_service(const std::string& name);
void disable_service(const std::string& name);
void enable_service(const std::string& name);
void start_service(const std::string& name);

std::vector<std::string> split_command_line(const std::string& text);
std::optional<std::filesystem::path> config_path_from_service();
MigrationPaths detect_layout_with_service_config(const std::optional<std::filesystem::path>& explicit_config);

}  // namespace velk::migration
