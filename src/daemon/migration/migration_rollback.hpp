#pragma once
// Returns the machine to the old layout: services, moved state and executables (which replace
// the aliases). Whatever it would refuse is refused before anything changes.
#include <filesystem>

#include "daemon/migration/journal_lock.hpp"
#include "daemon/migration/migration_actions.hpp"

namespace velk::migration {

void rollback_migration(const std::filesystem::path& records, const JournalLock& lock, MigrationJournal journal,
                        const MigrationActions& actions, bool force);
void rollback_command(const MigrationPaths& paths, const MigrationActions& actions, bool force);
void restore_rollback_artifacts(const MigrationJournal& journal, bool force);

}  // namespace velk::migration
