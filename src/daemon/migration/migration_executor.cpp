#include "daemon/migration/migration_executor.hpp"

#include "daemon/migration/durable_files.hpp"
#include "daemon/migration/json_indent.hpp"
#include "daemon/migration/migration_rollback.hpp"
#include "daemon/migration/rollback_backup.hpp"
#include "util/error.hpp"

namespace velk::migration {

namespace fs = std::filesystem;

namespace {

void move_state(std::size_t action, const fs::path& records, const JournalLock& lock, MigrationJournal& j) {
    const std::uint64_t index = j.actions[action].kind.index;
    if (index >= j.moves.size()) throw Error("move_state index " + std::to_string(index) + " names no move");
    MoveRecord& m = j.moves[index];
    if (!m.initially_present && path_present(m.source)) m.initially_present = true;
    if (m.initially_present && !m.manifest_sha256) {
        m.manifest_sha256 =
            with_context("hashing migration source " + m.source.string(), [&] { return hash_path_tree(m.source); });
    }
    persist_journal(records, lock, j);
    if (!m.initially_present) return;
    if (!m.manifest_sha256) throw Error("move manifest is missing");
    // A path that both layouts share stays where it is: "moving" it onto itself would remove it.
    if (same_path(m.source, m.destination)) return verify_move_manifest(m.source, *m.manifest_sha256);
    const bool src = path_present(m.source);
    const bool dst = path_present(m.destination);
    if (!src && !dst) {
        throw Error("migration source and destination are both missing: " + m.source.string() + " -> " +
                    m.destination.string());
    }
    if (!src) return verify_move_manifest(m.destination, *m.manifest_sha256);
    if (!dst) return move_state_entry(m.source, m.destination, *m.manifest_sha256);
    if (path_is_empty(m.destination)) {
        remove_path_if_exists(m.destination);
        return move_state_entry(m.source, m.destination, *m.manifest_sha256);
    }
    verify_move_manifest(m.source, *m.manifest_sha256);
    verify_move_manifest(m.destination, *m.manifest_sha256);
    remove_path_if_exists(m.source);
}

void write_marker(const MigrationJournal& j) {
    json::Value marker = json::Value::object(
        {{"migration_id", json::Value::string(j.migration_id.to_string())},
         {"target_version", j.target_version ? json::Value::string(*j.target_version) : json::Value(nullptr)}});
    write_durable_file(j.paths.completed_marker, indented_json(marker));
}

void run_step(std::size_t i, const fs::path& records, const JournalLock& lock, MigrationJournal& j,
              const MigrationActions& a) {
    switch (j.actions[i].kind.type) {
        case ActionType::stop_old_service: return a.stop_old_service(j);
        case ActionType::disable_old_service: return a.disable_old_service(j);
        case ActionType::move_state: return move_state(i, records, lock, j);
        case ActionType::install_new_service: return a.install_new_service(j);
        case ActionType::reload_service_manager: return a.reload_service_manager(j);
        case ActionType::enable_new_service: return a.enable_new_service(j);
        case ActionType::start_new_service: return a.start_new_service(j);
        case ActionType::probe_new_daemon: return a.probe_new_daemon(j);
        case ActionType::install_aliases: return a.install_aliases(j);
        case ActionType::write_completed_marker: return write_marker(j);
    }
}

}  // namespace

void execute_migration(const MigrationPaths& paths, const MigrationActions& actions) {
    const fs::path records = records_dir(paths);
    JournalLock lock = acquire_journal_lock(records);
    auto loaded = load_journal(records);
    if (!loaded) throw Error("migration journal is missing");
    MigrationJournal j = std::move(loaded->envelope.payload);
    verify_rollback_artifacts(j.artifacts);
    verify_staged_artifacts(j.artifacts);
    if (j.phase == MigrationPhase::completed) return write_completed_journal(j);
    if (j.phase == MigrationPhase::rolled_back) throw Error("migration has already been rolled back");
    j.phase = MigrationPhase::executing;
    persist_journal(records, lock, j);

    const std::size_t count = j.actions.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (j.actions[i].state == ActionState::completed) continue;
        auto& action = j.actions[i];
        action.state = ActionState::started;
        if (action.attempts != UINT32_MAX) ++action.attempts;
        action.last_error.reset();
        persist_journal(records, lock, j);
        try {
            run_step(i, records, lock, j, actions);
        } catch (const std::exception& e) {
            const std::string failure = e.what();  // the whole chain, outermost first
            j.actions[i].last_error = failure;
            j.last_error = failure;
            j.phase = MigrationPhase::failed;
            persist_journal(records, lock, j);
            try {
                rollback_migration(records, lock, std::move(j), actions, false);
            } catch (const std::exception& rollback_error) {
                throw Error::with_context("automatic rollback after migration failure", rollback_error);
            }
            throw Error("migration failed and was rolled back safely: " + failure);
        }
        j.actions[i].state = ActionState::completed;
        persist_journal(records, lock, j);
    }
    j.phase = MigrationPhase::completed;
    j.last_error.reset();
    persist_journal(records, lock, j);
    write_completed_journal(j);
}

}  // namespace velk::migration
