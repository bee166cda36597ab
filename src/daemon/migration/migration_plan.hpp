#pragma once
// The dry-run report: how an installation stands before a layout migration. Changes nothing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/migration/migration_records.hpp"

namespace velk::migration {

enum class PathKind { missing, empty_directory, directory, empty_file, file, symlink, other, unreadable };
enum class LayoutDisposition { legacy_install, fresh_pelora_install, already_completed, empty, collision };
enum class ServiceManagerKind { systemd, windows_scm, unsupported, unavailable };

struct PathCollision {
    std::string label;
    std::string old_path;
    std::string new_path;
    bool collision = false;
    PathKind old_kind = PathKind::missing;
    PathKind new_kind = PathKind::missing;
};

struct LayoutMigrationReport {
    MigrationPaths paths;
    std::vector<PathCollision> collisions;
    std::uint32_t layout_epoch = 1;
    bool automatic_cutover_enabled = false;
    bool has_collision = false;
    bool detached_helper_available = false;
    bool rollback_backup_ready = false;
    bool ready_for_cutover = false;
    ServiceManagerKind service_manager = ServiceManagerKind::unavailable;
    LayoutDisposition disposition = LayoutDisposition::empty;
};

PathKind classify_path(const std::filesystem::path& path);
LayoutMigrationReport build_migration_path_map(const std::optional<std::filesystem::path>& explicit_config);

std::string report_text(const LayoutMigrationReport& report);
std::string report_json(const LayoutMigrationReport& report);

}  // namespace velk::migration
