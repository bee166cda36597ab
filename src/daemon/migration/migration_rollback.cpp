#include "daemon/migration/migration_rollback.hpp"

#include "daemon/migration/durable_files.hpp"
#include "daemon/migration/json_indent.hpp"
#include "daemon/migration/rollback_backup.hpp"
#include "util/error.hpp"

namespace velk::migration {

namespace fs = std::filesystem;

namespace {

fs::path conflicts_dir(const MigrationJournal& j) {
    return j.paths.journal_dir / "recovery-conflicts" / j.migration_id.to_string();
}

const ArtifactRecord* find_role(const MigrationJournal& j, ArtifactRole role) {
    for (const auto& a : j.artifacts) {
        if (a.role == role) return &a;
    }
    return nullptr;
}

void move_back(const MigrationJournal& j, const MoveRecord& m, bool force) {
    if (same_path(m.source, m.destination)) return;
    if (!path_present(m.destination)) return;
    if (path_present(m.source)) {
        const std::string src = hash_path_tree(m.source);
        const std::string dst = hash_path_tree(m.destination);
        if (src == dst) {
            remove_path_if_exists(m.source);
        } else if (!force) {
            throw Error("rollback collision at " + m.source.string() + "; pass --force-recovery to quarantine it");
        } else {
            move_state_entry(m.source, conflicts_dir(j) / m.label, src);
        }
    }
    move_state_entry(m.destination, m.source, hash_path_tree(m.destination));
}

}  // namespace

void restore_rollback_artifacts(const MigrationJournal& j, bool force) {
    struct Pair {
        fs::path old_path;
        ArtifactRole backup, staged;
        const char* parking;
    };
    for (const Pair& p : {Pair{j.paths.old_layout.daemon_path, ArtifactRole::a0_daemon, ArtifactRole::a1_daemon, "daemon"},
                          Pair{j.paths.old_layout.cli_path, ArtifactRole::a0_cli, ArtifactRole::a1_cli, "cli"}}) {
        const ArtifactRecord* backup = find_role(j, p.backup);
        if (!backup) throw Error(std::string("rollback artifact ") + role_message_name(p.backup) + " is missing");
        verify_artifact(*backup);
        if (path_present(p.old_path)) {
            const ArtifactRecord* staged = find_role(j, p.staged);
            std::optional<std::string> current;
            try {
                current = with_context("reading " + p.old_path.string(), [&] { return sha256_file_hex(p.old_path); });
            } catch (const std::exception&) {
            }
            const bool ours = current && (*current == backup->sha256 || (staged && *current == staged->sha256));
            const bool unreadable_unstaged = !current && !staged;
            if (!ours && !unreadable_unstaged) {
                if (!force) {
                    throw Error("rollback executable collision at " + p.old_path.string() + "; pass --force-recovery to quarantine it");
                }
                move_state_entry(p.old_path, conflicts_dir(j) / p.parking, hash_path_tree(p.old_path));
            }
        }
        copy_file_atomic(backup->stored_path, p.old_path, true);
    }
}

void rollback_migration(const fs::path& records, const JournalLock& lock, MigrationJournal j, const MigrationActions& a,
                        bool force) {
    if (j.phase == MigrationPhase::preparing || j.phase == MigrationPhase::prepared) return verify_rollback_artifacts(j.artifacts);
    if (j.phase == MigrationPhase::rolled_back) return;
    j.phase = MigrationPhase::rolling_back;
    persist_journal(records, lock, j);
    a.stop_old_service(j);
    a.stop_new_service(j);
    a.disable_new_service(j);
    a.remove_aliases(j);
    // The copy of the journal the migration left in the new data directory goes first, so the
    // data moves back exactly as it was.
    const fs::path copy_dir = j.paths.new_layout.data_dir / "migration";
    remove_path_if_exists(copy_dir / "completed-journal.json");
    if (path_present(copy_dir) && path_is_empty(copy_dir)) remove_path_if_exists(copy_dir);
    for (auto it = j.moves.rbegin(); it != j.moves.rend(); ++it) {
        if (it->initially_present) move_back(j, *it, force);
    }
    restore_rollback_artifacts(j, force);
    a.restore_old_service(j, force);
    a.reload_service_manager(j);
    a.enable_old_service(j);
    a.start_old_service(j);
    a.probe_old_daemon(j);
    for (auto& action : j.actions) {
        if (action.state == ActionState::started || action.state == ActionState::completed) action.state = ActionState::rolled_back;
    }
    j.phase = MigrationPhase::rolled_back;
    j.last_error.reset();
    json::Value marker = json::Value::object({{"migration_id", json::Value::string(j.migration_id.to_string())},
                                              {"source_version", json::Value::string(j.created_by_version)}});
    write_durable_file(j.paths.journal_dir / "rolled-back.json", indented_json(marker));
    remove_durable_marker(j.paths.completed_marker);
    persist_journal(records, lock, j);
}

void rollback_command(const MigrationPaths& paths, const MigrationActions& actions, bool force) {
    const fs::path records = records_dir(paths);
    JournalLock lock = acquire_journal_lock(records);
    auto loaded = load_journal(records);
    if (!loaded) throw Error("migration journal is missing");
    rollback_migration(records, lock, std::move(loaded->envelope.payload), actions, force);
}

}  // namespace velk::migration
