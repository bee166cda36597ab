#include "daemon/migration/migration_staging.hpp"

#include <fstream>

#include "daemon/migration/durable_files.hpp"
#include "daemon/migration/rollback_backup.hpp"
#include "daemon/migration/service_backup.hpp"
#include "platform/process.hpp"
#include "util/error.hpp"

namespace velk::migration {

namespace fs = std::filesystem;

namespace {

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    if (from.empty() || from == to) return text;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The old unit, renamed for the new service and pointing at the new executable and config.
ServiceBackup new_service_from(const ServiceBackup& old, const MigrationPaths& p) {
    const auto* l = std::get_if<LinuxService>(&old);
    if (!l) return old;
    auto rewrite = [&](const std::string& text) {
        std::string t = replaced(text, p.old_layout.daemon_path.string(), p.new_layout.daemon_path.string());
        return replaced(t, p.old_layout.config_path.string(), p.new_layout.config_path.string());
    };
    auto rename_unit = [](const fs::path& path) {
        fs::path out;
        for (const auto& part : path) {
            if (part == "velkd.service")
                out /= "pelorad.service";
            else if (part == "velkd.service.d")
                out /= "pelorad.service.d";
            else
                out /= part;
        }
        return out;
    };
    LinuxService n;
    n.fragment_path = rename_unit(l->fragment_path);
    n.fragment = rewrite(l->fragment);
    for (const auto& d : l->drop_ins) n.drop_ins.push_back({rename_unit(d.path), rewrite(d.contents)});
    n.was_enabled = l->was_enabled;
    n.was_active = l->was_active;
    return n;
}

const ArtifactRecord& role(const MigrationJournal& j, ArtifactRole r) {
    for (const auto& a : j.artifacts) {
        if (a.role == r) return a;
    }
    throw Error(std::string("rollback artifact ") + role_message_name(r) + " is missing");
}

// The new executable: what is already installed at the new path, else a copy of `source`.
ArtifactRecord stage_executable(ArtifactRole r, const fs::path& source, const fs::path& target) {
    if (!path_present(target)) copy_file_atomic(source, target, false);
    return sha256_file_record(r, source, target, true);
}

}  // namespace

void stage_migration(const MigrationPaths& paths) {
    const fs::path records = records_dir(paths);
    JournalLock lock = acquire_journal_lock(records);
    auto loaded = load_journal(records);
    if (!loaded) throw Error("migration journal is missing");
    MigrationJournal j = std::move(loaded->envelope.payload);
    if (j.phase != MigrationPhase::prepared && j.phase != MigrationPhase::staging) return;
    if (j.phase == MigrationPhase::prepared && !j.actions.empty()) return;
    verify_rollback_artifacts(j.artifacts);
    if (j.phase != MigrationPhase::staging) {
        j.phase = MigrationPhase::staging;
        persist_journal(records, lock, j);
    }

    std::erase_if(j.artifacts, [](const ArtifactRecord& a) {
        return a.role == ArtifactRole::a1_daemon || a.role == ArtifactRole::a1_cli ||
               a.role == ArtifactRole::new_service;
    });
    const auto exe = platform::current_exe_path();
    if (!exe) throw Error("cannot determine the path of the running executable");
    j.artifacts.push_back(stage_executable(ArtifactRole::a1_daemon, *exe, j.paths.new_layout.daemon_path));
    j.artifacts.push_back(
        stage_executable(ArtifactRole::a1_cli, role(j, ArtifactRole::a0_cli).stored_path, j.paths.new_layout.cli_path));

    const auto& old_service = role(j, ArtifactRole::old_service);
    std::ifstream in(old_service.stored_path, std::ios::binary);
    const std::string old_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const fs::path stored = j.paths.journal_dir / "staged" / "new-service.json";
    write_durable_file(stored, encode_service_backup(new_service_from(decode_service_backup(old_text), j.paths)));
    j.artifacts.push_back(sha256_file_record(ArtifactRole::new_service,
                                             j.paths.old_layout.service_definition
                                                 ? fs::path(*j.paths.old_layout.service_definition)
                                                 : fs::path("pelorad-service-manager"),
                                             stored, false));

    j.target_version = kRunningVersion;
    j.actions.clear();
    auto add = [&](ActionType type, std::uint64_t index = 0) {
        j.actions.push_back({ActionKind{type, index}, ActionState::pending, 0, {}});
    };
    add(ActionType::stop_old_service);
    add(ActionType::disable_old_service);
    for (std::size_t i = 0; i < j.moves.size(); ++i) add(ActionType::move_state, i);
    add(ActionType::install_new_service);
    add(ActionType::reload_service_manager);
    add(ActionType::enable_new_service);
    add(ActionType::start_new_service);
    add(ActionType::probe_new_daemon);
    add(ActionType::install_aliases);
    add(ActionType::write_completed_marker);
    j.phase = MigrationPhase::staged;
    persist_journal(records, lock, j);
}

}  // namespace velk::migration
