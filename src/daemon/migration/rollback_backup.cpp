#include "daemon/migration/rollback_backup.hpp"

#include <signal.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <cstdlib>
#include <system_error>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/migration/durable_files.hpp"
#include "daemon/migration/service_definition.hpp"
#include "platform/os_users.hpp"
#include "platform/process.hpp"
#include "util/error.hpp"
#include "util/test_hooks.hpp"

namespace velk::migration {

namespace fs = std::filesystem;

namespace {

const ArtifactRecord* find_role(const std::vector<ArtifactRecord>& artifacts, ArtifactRole role) {
    for (const auto& a : artifacts) {
        if (a.role == role) return &a;
    }
    return nullptr;
}

void verify_roles(const std::vector<ArtifactRecord>& artifacts, ArtifactRole daemon, ArtifactRole cli,
                  ArtifactRole service, const char* missing_exe, const char* missing_service) {
    for (ArtifactRole role : {daemon, cli}) {
        const auto* a = find_role(artifacts, role);
        if (!a) throw Error(std::string(missing_exe) + " " + role_message_name(role) + " is missing");
        verify_artifact(*a);
    }
    const auto* s = find_role(artifacts, service);
    if (!s) throw Error(missing_service);
    verify_artifact(*s);
}

std::optional<std::string> expected_node_name(const fs::path& old_config) {
    try {
        toml::table doc = toml::parse_file(old_config.string());
        if (auto name = doc["display_name"].value<std::string>(); name && doc["display_name"].is_string()) return name;
    } catch (const std::exception&) {
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !*host) return std::nullopt;
    std::string name = host;
    if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    return name;
}

fs::path backup_file(const MigrationPaths& paths, const char* base) {
    return paths.backup_dir / (paths.platform == "windows" ? std::string(base) + ".exe" : std::string(base));
}

}  // namespace

fs::path records_dir(const MigrationPaths& paths) { return paths.journal_dir / "records"; }

void persist_journal(const fs::path& records, const JournalLock& lock, const MigrationJournal& journal) {
    append_journal_record(records, lock, journal);
    // Tests kill the process right after its Nth journal write became durable.
    static int writes = 0;
    ++writes;
    if (test_hooks::stop_after_journal_write(writes)) ::kill(::getpid(), SIGKILL);
}

void verify_artifact(const ArtifactRecord& a) {
    std::error_code ec;
    auto size = fs::file_size(a.stored_path, ec);
    if (ec) throw Error::with_context("reading artifact " + a.stored_path.string(), std::system_error(ec));
    if (size != a.length) throw Error("artifact verification failed for " + a.stored_path.string());
    const std::string sha =
        with_context("reading " + a.stored_path.string(), [&] { return sha256_file_hex(a.stored_path); });
    if (sha != a.sha256) throw Error("artifact verification failed for " + a.stored_path.string());
}

void verify_rollback_artifacts(const std::vector<ArtifactRecord>& artifacts) {
    verify_roles(artifacts, ArtifactRole::a0_daemon, ArtifactRole::a0_cli, ArtifactRole::old_service,
                 "rollback artifact", "rollback service definition is missing");
}

void verify_staged_artifacts(const std::vector<ArtifactRecord>& artifacts) {
    verify_roles(artifacts, ArtifactRole::a1_daemon, ArtifactRole::a1_cli, ArtifactRole::new_service, "staged artifact",
                 "staged service definition is missing");
}

bool rollback_backup_ready(const MigrationPaths& paths) {
    auto record = load_journal(records_dir(paths));
    if (!record || !same_paths(record->envelope.payload.paths, paths)) return false;
    verify_rollback_artifacts(record->envelope.payload.artifacts);
    return record->envelope.payload.phase != MigrationPhase::preparing;
}

void write_completed_journal(const MigrationJournal& journal) {
    const fs::path dir = journal.paths.new_layout.data_dir / "migration";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error::with_context("creating " + dir.string(), std::system_error(ec));
    write_durable_file(dir / "completed-journal.json", journal_text(journal));
}

StoredJournalRecord ensure_rollback_backup(const MigrationPaths& paths, const std::optional<std::string>& snapshot,
                                           const std::string& version) {
    auto exe = platform::current_exe_path();
    if (!exe) throw Error::with_context("locating running A0 daemon", Error("cannot read /proc/self/exe"));
    const fs::path records = records_dir(paths);
    JournalLock lock = acquire_journal_lock(records);
    auto loaded = load_journal(records);
    MigrationJournal j;
    if (!loaded) {
        j.migration_id = Uuid::new_v4();
        j.created_by_version = version;
        j.expected_node_name = expected_node_name(paths.old_layout.config_path);
        j.phase = MigrationPhase::preparing;
        j.paths = paths;
        j.moves = plan_state_moves(paths);
        persist_journal(records, lock, j);
    } else {
        j = loaded->envelope.payload;
        if (j.phase != MigrationPhase::preparing) {
            if (!same_paths(j.paths, paths)) throw Error("A0 rollback backup belongs to a different layout");
            verify_rollback_artifacts(j.artifacts);
            return *loaded;
        }
        if (!same_paths(j.paths, paths) || j.created_by_version != version) {
            throw Error("unfinished A0 backup belongs to a different layout or version");
        }
    }
    std::error_code ec;
    fs::create_directories(paths.backup_dir, ec);
    if (ec) throw Error::with_context("creating backup directory " + paths.backup_dir.string(), std::system_error(ec));
    if (!find_role(j.artifacts, ArtifactRole::a0_daemon)) {
        j.artifacts.push_back(
            copy_artifact_verified(ArtifactRole::a0_daemon, *exe, backup_file(paths, "velkd"), false));
        persist_journal(records, lock, j);
    }
    if (!find_role(j.artifacts, ArtifactRole::a0_cli)) {
        j.artifacts.push_back(
            copy_artifact_verified(ArtifactRole::a0_cli, paths.old_layout.cli_path, backup_file(paths, "velk"), false));
        persist_journal(records, lock, j);
    }
    if (snapshot && !find_role(j.artifacts, ArtifactRole::old_service)) {
        const fs::path stored = paths.backup_dir / "old-service.json";
        write_durable_file(stored, *snapshot);
        const fs::path source = paths.old_layout.service_definition ? fs::path(*paths.old_layout.service_definition)
                                                                    : fs::path("velkd-service-manager");
        j.artifacts.push_back(sha256_file_record(ArtifactRole::old_service, source, stored, false));
        persist_journal(records, lock, j);
    }
    write_durable_file(paths.backup_dir / "path-map.json", paths_text(paths));
    write_durable_file(paths.backup_dir / "manifest.json", artifacts_text(j.artifacts));
    verify_rollback_artifacts(j.artifacts);
    j.phase = MigrationPhase::prepared;
    persist_journal(records, lock, j);
    return *load_journal(records);
}

void prepare_rollback_backup(const std::optional<fs::path>& explicit_config) {
    const MigrationPaths paths = detect_brand_layout(explicit_config ? explicit_config : config_path_from_service());
    auto loaded = load_journal(records_dir(paths));
    bool need_snapshot = !loaded;
    if (loaded && loaded->envelope.payload.phase == MigrationPhase::preparing) {
        need_snapshot = !find_role(loaded->envelope.payload.artifacts, ArtifactRole::old_service);
    }
    std::optional<std::string> snapshot;
    if (need_snapshot) snapshot = snapshot_service_definition(paths.platform);
    ensure_rollback_backup(paths, snapshot, kRunningVersion);
}

namespace {

// An installation whose two layouts are the same files has nothing a migration could move.
std::optional<MigrationPaths> migratable_layout(const std::optional<fs::path>& explicit_config) {
    MigrationPaths paths = detect_brand_layout(explicit_config ? explicit_config : config_path_from_service());
    if (same_path(paths.old_layout.config_path, paths.new_layout.config_path) &&
        same_path(paths.old_layout.data_dir, paths.new_layout.data_dir)) {
        return std::nullopt;
    }
    return paths;
}

}  // namespace

void refuse_half_migrated_layout(const std::optional<fs::path>& explicit_config) {
    auto paths = migratable_layout(explicit_config);
    if (!paths) return;
    std::optional<StoredJournalRecord> journal;
    try {
        journal = load_journal(records_dir(*paths));
    } catch (const std::exception&) {
        return;  // the backup step reports a damaged journal
    }
    if (!journal) return;
    const auto& j = journal->envelope.payload;
    if (j.phase != MigrationPhase::executing && j.phase != MigrationPhase::failed &&
        j.phase != MigrationPhase::rolling_back)
        return;
    // A rollback that is running starts the old service itself once the state is back.
    if (j.phase == MigrationPhase::rolling_back && journal_lock_held(records_dir(*paths))) return;
    throw Error("layout migration " + j.migration_id.to_string() + " is " + phase_name(j.phase) + " in " +
                paths->journal_dir.string() + "; finish it with `velkd migrate-layout --helper --journal-dir " +
                paths->journal_dir.string() +
                "` or undo it with `velkd migrate-layout --rollback` before starting the daemon");
}

void require_rollback_backup(const std::optional<fs::path>& explicit_config) {
    if (migratable_layout(explicit_config)) prepare_rollback_backup(explicit_config);
}

void run_startup_backup_gate(const std::optional<fs::path>& explicit_config) {
    try {
        require_rollback_backup(explicit_config);
    } catch (const std::exception& e) {
        log::warn(log_target::migration, "Pelora rollback backup is not ready; self-update will remain blocked",
                  {{"error", e}});
    }
}

}  // namespace velk::migration
