#include "daemon/migration/migration_plan.hpp"

#include <fstream>

#include "daemon/migration/durable_files.hpp"
#include "daemon/migration/json_indent.hpp"
#include "daemon/migration/rollback_backup.hpp"
#include "daemon/migration/service_backup.hpp"
#include "daemon/migration/service_definition.hpp"
#include "platform/process.hpp"
#include "util/ascii.hpp"
#include "util/error.hpp"

namespace velk::migration {

namespace fs = std::filesystem;

namespace {

constexpr const char* kKindText[] = {"Missing", "EmptyDirectory", "Directory", "EmptyFile",
                                     "File",    "Symlink",        "Other",     "Unreadable"};
constexpr const char* kKindJson[] = {"missing", "empty_directory", "directory", "empty_file",
                                     "file",    "symlink",         "other",     "unreadable"};
constexpr const char* kDispText[] = {"LegacyInstall", "FreshPeloraInstall", "AlreadyCompleted", "Empty", "Collision"};
constexpr const char* kDispJson[] = {"legacy_install", "fresh_pelora_install", "already_completed", "empty",
                                     "collision"};
constexpr const char* kManagerText[] = {"Systemd", "WindowsScm", "Unsupported", "Unavailable"};
constexpr const char* kManagerJson[] = {"systemd", "windows_scm", "unsupported", "unavailable"};

bool holds_content(PathKind k) {
    return k == PathKind::directory || k == PathKind::file || k == PathKind::symlink || k == PathKind::other ||
           k == PathKind::unreadable;
}

PathCollision make_path_map_entry(const std::string& label, const fs::path& old_path, const fs::path& new_path) {
    PathCollision c{label, old_path.string(),       new_path.string(),
                    false, classify_path(old_path), classify_path(new_path)};
    c.collision = !same_path(old_path, new_path) && holds_content(c.old_kind) && holds_content(c.new_kind);
    return c;
}

bool journal_has_managed_service(const MigrationPaths& paths) {
    try {
        auto record = load_journal(records_dir(paths));
        if (!record || !same_paths(record->envelope.payload.paths, paths)) return false;
        return snapshot_is_managed(record->envelope.payload.artifacts, ArtifactRole::old_service);
    } catch (const std::exception&) {
        return false;
    }
}

LayoutDisposition classify_disposition(const MigrationPaths& paths, bool has_collision) {
    if (has_collision) return LayoutDisposition::collision;
    if (path_present(paths.completed_marker)) return LayoutDisposition::already_completed;
    auto empty_kind = [](PathKind k) {
        return k == PathKind::missing || k == PathKind::empty_directory || k == PathKind::empty_file;
    };
    const auto& o = paths.old_layout;
    if (holds_content(classify_path(o.config_path)) || holds_content(classify_path(o.data_dir)) ||
        !empty_kind(classify_path(o.attachments_dir))) {
        return LayoutDisposition::legacy_install;
    }
    auto exe = platform::current_exe_path();
    const auto& n = paths.new_layout;
    if ((exe && ascii_iequal(exe->stem().string(), "pelorad")) || holds_content(classify_path(n.config_path)) ||
        holds_content(classify_path(n.data_dir)) || holds_content(classify_path(n.attachments_dir))) {
        return LayoutDisposition::fresh_pelora_install;
    }
    return LayoutDisposition::empty;
}

}  // namespace

PathKind classify_path(const fs::path& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (st.type() == fs::file_type::not_found) return PathKind::missing;
    if (ec) return PathKind::unreadable;
    if (fs::is_symlink(st)) return PathKind::symlink;
    if (fs::is_directory(st)) {
        fs::directory_iterator it(path, ec);
        if (ec) return PathKind::unreadable;
        return it == fs::directory_iterator() ? PathKind::empty_directory : PathKind::directory;
    }
    auto size = fs::is_regular_file(st) ? fs::file_size(path, ec) : 1;
    if (ec) return PathKind::unreadable;
    return size == 0 ? PathKind::empty_file : PathKind::file;
}

LayoutMigrationReport build_migration_path_map(const std::optional<fs::path>& explicit_config) {
    LayoutMigrationReport r;
    r.paths = detect_layout_with_service_config(explicit_config);
    const auto& o = r.paths.old_layout;
    const auto& n = r.paths.new_layout;
    r.collisions.push_back(make_path_map_entry("config", o.config_path, n.config_path));
    r.collisions.push_back(make_path_map_entry("data", o.data_dir, n.data_dir));
    r.collisions.push_back(make_path_map_entry("attachments", o.attachments_dir, n.attachments_dir));
    r.collisions.push_back(make_path_map_entry("daemon", o.daemon_path, n.daemon_path));
    r.collisions.push_back(make_path_map_entry("cli", o.cli_path, n.cli_path));
    if (o.service_definition && n.service_definition) {
        r.collisions.push_back(make_path_map_entry("service", *o.service_definition, *n.service_definition));
        auto drop_ins =
            make_path_map_entry("service_drop_ins", *o.service_definition + ".d", *n.service_definition + ".d");
        drop_ins.collision = holds_content(drop_ins.new_kind);
        r.collisions.push_back(drop_ins);
    }
    if (r.paths.platform == "windows") {
        throw Error("Windows service queries are not supported on this platform");
    } else if (r.paths.platform == "linux") {
        try {
            if (auto location = systemd_unit_location(n.service_name + ".service")) {
                r.collisions.push_back({"service_manager_unit", "systemd:velkd.service", *location, true,
                                        PathKind::other, PathKind::other});
            }
        } catch (const std::exception&) {
            r.collisions.push_back({"service_manager_unit", "systemd:velkd.service", "systemd:pelorad.service", true,
                                    PathKind::other, PathKind::unreadable});
        }
        std::error_code ec;
        r.detached_helper_available =
            fs::is_directory("/run/systemd/system", ec) && find_on_path("systemd-run") && find_on_path("systemctl");
        r.service_manager = r.detached_helper_available ? ServiceManagerKind::systemd : ServiceManagerKind::unavailable;
    } else {
        r.service_manager = ServiceManagerKind::unsupported;
    }
    for (const auto& c : r.collisions) r.has_collision = r.has_collision || c.collision;
    r.disposition = classify_disposition(r.paths, r.has_collision);
    r.rollback_backup_ready = rollback_backup_ready(r.paths);
    r.ready_for_cutover =
        r.detached_helper_available && !r.has_collision && r.rollback_backup_ready &&
        journal_has_managed_service(r.paths) &&
        (r.disposition == LayoutDisposition::legacy_install || r.disposition == LayoutDisposition::already_completed);
    return r;
}

std::string report_text(const LayoutMigrationReport& r) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string out = "Velk to Pelora layout migration dry run\n";
    out += "layout epoch: " + std::to_string(r.layout_epoch) + "\n";
    out += std::string("layout disposition: ") + kDispText[static_cast<int>(r.disposition)] + "\n";
    out += std::string("automatic cutover: ") + (r.automatic_cutover_enabled ? "enabled" : "disabled") + "\n";
    out += "old config: " + r.paths.old_layout.config_path.string() + "\n";
    out += "new config: " + r.paths.new_layout.config_path.string() + "\n";
    out += "old data: " + r.paths.old_layout.data_dir.string() + "\n";
    out += "new data: " + r.paths.new_layout.data_dir.string() + "\n";
    out += "backup target: " + r.paths.backup_dir.string() + "\n";
    out += std::string("rollback backup ready: ") + flag(r.rollback_backup_ready) + "\n";
    out += std::string("ready for cutover: ") + flag(r.ready_for_cutover) + "\n";
    out += std::string("service manager: ") + kManagerText[static_cast<int>(r.service_manager)] + "\n";
    out += std::string("detached helper available: ") + flag(r.detached_helper_available) + "\n";
    for (const auto& c : r.collisions) {
        out += c.label + " collision: " + flag(c.collision) + " (old=" + kKindText[static_cast<int>(c.old_kind)] +
               ", new=" + kKindText[static_cast<int>(c.new_kind)] + ")\n";
    }
    return out;
}

std::string report_json(const LayoutMigrationReport& r) {
    using json::Value;
    Value::Array collisions;
    for (const auto& c : r.collisions) {
        collisions.push_back(Value::object({{"label", Value::string(c.label)},
                                            {"old_path", Value::string(c.old_path)},
                                            {"new_path", Value::string(c.new_path)},
                                            {"old_kind", Value::string(kKindJson[static_cast<int>(c.old_kind)])},
                                            {"new_kind", Value::string(kKindJson[static_cast<int>(c.new_kind)])},
                                            {"collision", Value::boolean(c.collision)}}));
    }
    Value v = Value::object({{"layout_epoch", Value::u64(r.layout_epoch)},
                             {"automatic_cutover_enabled", Value::boolean(r.automatic_cutover_enabled)},
                             {"paths", to_value(r.paths)},
                             {"collisions", Value::array(std::move(collisions))},
                             {"has_collision", Value::boolean(r.has_collision)},
                             {"service_manager", Value::string(kManagerJson[static_cast<int>(r.service_manager)])},
                             {"detached_helper_available", Value::boolean(r.detached_helper_available)},
                             {"disposition", Value::string(kDispJson[static_cast<int>(r.disposition)])},
                             {"rollback_backup_ready", Value::boolean(r.rollback_backup_ready)},
                             {"ready_for_cutover", Value::boolean(r.ready_for_cutover)}});
    return indented_json(v) + "\n";
}

}  // namespace velk::migration
