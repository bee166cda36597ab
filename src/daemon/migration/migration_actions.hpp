#pragma once
// The service and alias operations of a migration and its rollback, as a table so the executor
// and the rollback can be driven by the real operations or by stand-ins.
#include <filesystem>
#include <functional>

#include "daemon/migration/migration_records.hpp"

namespace velk::migration {

using MigrationOp = std::function<void(const MigrationJournal&)>;

struct MigrationActions {
    MigrationOp stop_old_service;
    MigrationOp disable_old_service;
    MigrationOp install_new_service;
    MigrationOp reload_service_manager;
    MigrationOp enable_new_service;
    MigrationOp start_new_service;
    MigrationOp probe_new_daemon;
    MigrationOp install_aliases;
    MigrationOp stop_new_service;
    MigrationOp disable_new_service;
    // Throws what restore_old_service would refuse, changing nothing.
    std::function<void(const MigrationJournal&, bool force)> check_old_service_restore;
    std::function<void(const MigrationJournal&, bool force)> restore_old_service;
    MigrationOp enable_old_service;
    MigrationOp start_old_service;
    MigrationOp probe_old_daemon;
};

MigrationActions real_migration_actions();

void install_cli_alias(const std::filesystem::path& alias, const std::filesystem::path& target);
// Whether `alias` is a symbolic link to `target`.
bool links_to(const std::filesystem::path& alias, const std::filesystem::path& target);

}  // namespace velk::migration
