#include "daemon/migration/migration_actions.hpp"

#include <fstream>
#include <system_error>

#include "daemon/migration/durable_files.hpp"
#include "daemon/migration/health_probe.hpp"
#include "daemon/migration/service_definition.hpp"
#include "platform/service_manager.hpp"
#include "platform/service_tool.hpp"
#include "util/error.hpp"

namespace velk::migration {

namespace fs = std::filesystem;

namespace {

std::string read_stored(const ArtifactRecord& a) {
    std::ifstream in(a.stored_path, std::ios::binary);
    if (!in)
        throw Error::with_context("reading " + a.stored_path.string(),
                                  std::system_error(errno, std::generic_category()));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const ArtifactRecord& artifact(const MigrationJournal& j, ArtifactRole role) {
    for (const auto& a : j.artifacts) {
        if (a.role == role) return a;
    }
    throw Error(std::string("service artifact ") + role_message_name(role) + " is missing");
}

// An installation that ran without a service manager has no service to stop, re-create or
// probe: the service steps leave it alone instead of failing every migration and rollback.
bool managed(const MigrationJournal& j) {
    if (j.paths.platform == "other") throw Error("service migration is unsupported on this platform");
    return snapshot_is_managed(j.artifacts, ArtifactRole::old_service);
}

bool same_link_target(const fs::path& alias, const fs::path& target) {
    fs::path link = fs::read_symlink(alias);
    if (link.is_relative()) link = alias.parent_path() / link;
    return same_path(link, target);
}

}  // namespace

void install_cli_alias(const fs::path& alias, const fs::path& target) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(alias, ec))) {
        if (same_link_target(alias, target)) return;
        throw Error("refusing to replace unrelated alias " + alias.string());
    }
    if (fs::exists(alias, ec)) {
        const std::string a = with_context("reading " + alias.string(), [&] { return sha256_file_hex(alias); });
        const std::string t = with_context("reading " + target.string(), [&] { return sha256_file_hex(target); });
        if (a != t) throw Error("refusing to replace unrelated executable " + alias.string());
        fs::remove(alias);
    }
    fs::create_hard_link(target, alias);
}

bool links_to(const fs::path& alias, const fs::path& target) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(alias, ec)) && same_link_target(alias, target);
}

MigrationActions real_migration_actions() {
    MigrationActions a;
    a.stop_old_service = [](const MigrationJournal& j) {
        if (managed(j)) stop_service(j.paths.old_layout.service_name);
    };
    a.disable_old_service = [](const MigrationJournal& j) {
        if (managed(j)) disable_service(j.paths.old_layout.service_name);
    };
    a.install_new_service = [](const MigrationJournal& j) {
        if (!managed(j)) return;
        const auto& art = artifact(j, ArtifactRole::new_service);
        apply_service_definition(read_stored(art), true, j, ApplyMode{});
    };
    a.reload_service_manager = [](const MigrationJournal& j) {
        if (!managed(j)) return;
        if (j.paths.platform == "linux")
            platform::run_service_tool("systemctl", {"daemon-reload"}, platform::kServiceToolTimeout);
    };
    a.enable_new_service = [](const MigrationJournal& j) {
        if (!managed(j)) return;
        if (load_service_snapshot(j.artifacts, ArtifactRole::new_service).first)
            enable_service(j.paths.new_layout.service_name);
    };
    a.start_new_service = [](const MigrationJournal& j) {
        if (!managed(j)) return;
        if (load_service_snapshot(j.artifacts, ArtifactRole::new_service).second)
            start_service(j.paths.new_layout.service_name);
    };
    a.probe_new_daemon = [](const MigrationJournal& j) {
        if (!j.target_version) throw Error("target version is missing");
        if (!managed(j) || !load_service_snapshot(j.artifacts, ArtifactRole::new_service).second) return;
        probe_daemon_health(j.paths.new_layout.config_path, *j.target_version, j.expected_node_name);
    };
    a.install_aliases = [](const MigrationJournal& j) {
        install_cli_alias(j.paths.old_layout.daemon_path, j.paths.new_layout.daemon_path);
        install_cli_alias(j.paths.old_layout.cli_path, j.paths.new_layout.cli_path);
    };
    a.stop_new_service = [](const MigrationJournal& j) {
        if (managed(j)) stop_service(j.paths.new_layout.service_name);
    };
    a.disable_new_service = [](const MigrationJournal& j) {
        if (managed(j)) disable_service(j.paths.new_layout.service_name);
    };
    a.check_old_service_restore = [](const MigrationJournal& j, bool force) {
        if (!managed(j)) return;
        check_service_definition_restore(read_stored(artifact(j, ArtifactRole::old_service)), force);
    };
    a.restore_old_service = [](const MigrationJournal& j, bool force) {
        if (!managed(j)) return;
        const auto& art = artifact(j, ArtifactRole::old_service);
        apply_service_definition(read_stored(art), false, j, ApplyMode{true, force});
    };
    a.enable_old_service = [](const MigrationJournal& j) {
        if (!managed(j)) return;
        if (load_service_snapshot(j.artifacts, ArtifactRole::old_service).first)
            enable_service(j.paths.old_layout.service_name);
    };
    a.start_old_service = [](const MigrationJournal& j) {
        if (!managed(j)) return;
        if (load_service_snapshot(j.artifacts, ArtifactRole::old_service).second)
            start_service(j.paths.old_layout.service_name);
    };
    a.probe_old_daemon = [](const MigrationJournal& j) {
        if (!managed(j) || !load_service_snapshot(j.artifacts, ArtifactRole::old_service).second) return;
        probe_daemon_health(j.paths.old_layout.config_path, j.created_by_version, j.expected_node_name);
    };
    return a;
}

}  // namespace velk::migration
