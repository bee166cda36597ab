#pragma once
// The A0 rollback backup of the running old installation (executables, service definition, path
// map and manifest), the artifact checks, the completed-journal copy, journal persistence, and
// the start-up gate built on them.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/migration/journal_store.hpp"

namespace velk::migration {

inline constexpr const char* kRunningVersion = VELK_VERSION;

std::filesystem::path records_dir(const MigrationPaths& paths);
void persist_journal(const std::filesystem::path& records, const JournalLock& lock, const MigrationJournal& journal);

void verify_artifact(const ArtifactRecord& artifact);
void verify_rollback_artifacts(const std::vector<ArtifactRecord>& artifacts);
void verify_staged_artifacts(const std::vector<ArtifactRecord>& artifacts);
bool rollback_backup_ready(const MigrationPaths& paths);
void write_completed_journal(const MigrationJournal& journal);

StoredJournalRecord ensure_rollback_backup(const MigrationPaths& paths, const std::optional<std::string>& snapshot,
                                           const std::string& version);
// Makes sure the backup of the installation at `explicit_config` (the daemon's own --config)
// exists. Throws velk::Error with the reason it is not ready.
void prepare_rollback_backup(const std::optional<std::filesystem::path>& explicit_config);

// At daemon start-up, before anything creates the data directory or its log: throws when a
// migration is in the middle of moving this installation.
void refuse_half_migrated_layout(const std::optional<std::filesystem::path>& explicit_config);
// The gate of a self-update: returns when this installation has no other layout to move to or
// its backup is ready; throws velk::Error with the reason otherwise.
void require_rollback_backup(const std::optional<std::filesystem::path>& explicit_config);
// At daemon start-up: prepares the backup, and logs when it is not ready (never throws).
void run_startup_backup_gate(const std::optional<std::filesystem::path>& explicit_config);

}  // namespace velk::migration
