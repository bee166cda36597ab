#include "daemon/migration/migration_rollback.hpp"

#include "daemon/migration/durable_files.hpp"
#include "daemon/migration/json_indent.hpp"
#include "daemon/migration/rollback_backup.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"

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

// Whether moving `m` back would meet content that is neither the move's own nor parked by force.
bool move_collides(const MoveRecord& m) {
    if (same_path(m.source, m.destination) || !path_present(m.destination) || !path_present(m.source)) return false;
    return hash_path_tree(m.source) != hash_path_tree(m.destination);
}

std::string move_collision(const MoveRecord& m) {
    return "rollback collision at " + m.source.string() + "; pass --force-recovery to quarantine it";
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
            throw Error(move_collision(m));
        } else {
            move_state_entry(m.source, conflicts_dir(j) / m.label, src);
        }
    }
    move_state_entry(m.destination, m.source, hash_path_tree(m.destination));
}

struct OldExecutable {
    fs::path old_path, new_path;
    ArtifactRole backup, staged;
    const char* parking;
};

std::vector<OldExecutable> old_executables(const MigrationJournal& j) {
    return {
        {j.paths.old_layout.daemon_path, j.paths.new_layout.daemon_path, ArtifactRole::a0_daemon,
         ArtifactRole::a1_daemon, "daemon"},
        {j.paths.old_layout.cli_path, j.paths.new_layout.cli_path, ArtifactRole::a0_cli, ArtifactRole::a1_cli, "cli"}};
}

// Whether the old path holds something of this migration: the backed-up or the staged
// executable, or the alias to the new one (a link to it, whatever it holds now).
bool executable_ours(const MigrationJournal& j, const OldExecutable& e, const ArtifactRecord& backup) {
    if (links_to(e.old_path, e.new_path)) return true;
    const ArtifactRecord* staged = find_role(j, e.staged);
    std::optional<std::string> current;
    try {
        current = with_context("reading " + e.old_path.string(), [&] { return sha256_file_hex(e.old_path); });
    } catch (const std::exception&) {
    }
    if (!current) return !staged;  // unreadable, and nothing staged it could be
    return *current == backup.sha256 || (staged && *current == staged->sha256);
}

std::string executable_collision(const OldExecutable& e) {
    return "rollback executable collision at " + e.old_path.string() + "; pass --force-recovery to quarantine it";
}

std::string rolled_back_marker(const MigrationJournal& j) {
    json::Value marker = json::Value::object({{"migration_id", json::Value::string(j.migration_id.to_string())},
                                              {"source_version", json::Value::string(j.created_by_version)}});
    return indented_json(marker);
}

// Everything the rollback would refuse, looked at before anything changes: a refused rollback
// leaves the machine as it found it, the old executable names (still aliases of the new ones)
// included, so the command its refusal suggests can still be run.
void check_rollback(const MigrationJournal& j, const MigrationActions& a, bool force) {
    verify_rollback_artifacts(j.artifacts);
    if (!force) {
        for (auto it = j.moves.rbegin(); it != j.moves.rend(); ++it)
            if (it->initially_present && move_collides(*it)) throw Error(move_collision(*it));
        for (const auto& e : old_executables(j))
            if (path_present(e.old_path) && !executable_ours(j, e, *find_role(j, e.backup)))
                throw Error(executable_collision(e));
    }
    a.check_old_service_restore(j, force);
    const fs::path marker = j.paths.journal_dir / "rolled-back.json";
    if (path_present(marker) && sha256_file_hex(marker) != sha256_hex(rolled_back_marker(j)))
        throw Error("refusing to replace unrelated durable file " + marker.string());
}

}  // namespace

void restore_rollback_artifacts(const MigrationJournal& j, bool force) {
    for (const auto& e : old_executables(j)) {
        const ArtifactRecord* backup = find_role(j, e.backup);
        if (!backup) throw Error(std::string("rollback artifact ") + role_message_name(e.backup) + " is missing");
        verify_artifact(*backup);
        if (path_present(e.old_path) && !executable_ours(j, e, *backup)) {
            if (!force) throw Error(executable_collision(e));
            move_state_entry(e.old_path, conflicts_dir(j) / e.parking, hash_path_tree(e.old_path));
        }
        // One rename over what is there, an alias of the new executable included: the old name
        // never goes missing, so a rollback cut off here can be run again by it.
        copy_file_atomic(backup->stored_path, e.old_path, true);
    }
}

void rollback_migration(const fs::path& records, const JournalLock& lock, MigrationJournal j, const MigrationActions& a,
                        bool force) {
    if (j.phase == MigrationPhase::preparing || j.phase == MigrationPhase::prepared)
        return verify_rollback_artifacts(j.artifacts);
    if (j.phase == MigrationPhase::rolled_back) return;
    check_rollback(j, a, force);
    j.phase = MigrationPhase::rolling_back;
    persist_journal(records, lock, j);
    a.stop_old_service(j);
    a.stop_new_service(j);
    a.disable_new_service(j);
    // The aliases stay until the old executables replace them below.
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
        if (action.state == ActionState::started || action.state == ActionState::completed)
            action.state = ActionState::rolled_back;
    }
    j.phase = MigrationPhase::rolled_back;
    j.last_error.reset();
    write_durable_file(j.paths.journal_dir / "rolled-back.json", rolled_back_marker(j));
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
