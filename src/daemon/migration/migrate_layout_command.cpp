#include "daemon/migration/migrate_layout_command.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "daemon/migration/durable_files.hpp"
#include "daemon/migration/migration_executor.hpp"
#include "daemon/migration/migration_plan.hpp"
#include "daemon/migration/migration_rollback.hpp"
#include "daemon/migration/migration_staging.hpp"
#include "daemon/migration/rollback_backup.hpp"
#include "daemon/migration/service_definition.hpp"
#include "util/error.hpp"
#include "util/long_option.hpp"

namespace velk::migration {

namespace fs = std::filesystem;

namespace {

struct Options {
    std::optional<fs::path> config;
    std::optional<fs::path> journal_dir;
    bool helper = false, rollback = false, force = false, json = false;
};

Options parse(const std::vector<std::string>& args, std::size_t command_at) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i == command_at) continue;
        const std::string& a = args[i];
        auto value = [&](const char* missing) {
            std::size_t next = i + 1;
            if (next == command_at) ++next;  // the sub-command itself is no value
            if (next >= args.size()) throw Error(missing);
            i = next;
            return fs::path(args[next]);
        };
        auto joined = [&](const char* option, const char* missing) {
            auto v = joined_option_value(a, option);
            if (v && v->empty()) throw Error(missing);
            return v ? std::optional(fs::path(std::string(*v))) : std::nullopt;
        };
        if (auto path = joined("--config", "--config requires a path"))
            o.config = path;
        else if (auto dir = joined("--journal-dir", "--journal-dir requires a path"))
            o.journal_dir = dir;
        else if (a == "--config")
            o.config = value("--config requires a path");
        else if (a == "--journal-dir")
            o.journal_dir = value("--journal-dir requires a path");
        else if (a == "--helper")
            o.helper = true;
        else if (a == "--rollback")
            o.rollback = true;
        else if (a == "--force-recovery")
            o.force = true;
        else if (a == "--json")
            o.json = true;
        else if (a == "--dry-run")
            continue;
        else
            throw Error("unknown migrate-layout option: " + a);
    }
    if (o.helper) {
        if (o.rollback || o.config || o.force || o.json)
            throw Error("--helper cannot be combined with interactive migration options");
        if (!o.journal_dir) throw Error("--helper requires --journal-dir");
        if (!o.journal_dir->is_absolute()) throw Error("--journal-dir must be absolute");
    } else {
        if (o.journal_dir) throw Error("--journal-dir is only valid with --helper");
        if (o.force && !o.rollback) throw Error("--force-recovery is only valid with --rollback");
        if (o.rollback && o.json) throw Error("--json is only valid with --dry-run");
    }
    return o;
}

void run_helper(const fs::path& journal_dir) {
    auto loaded = load_journal(journal_dir / "records");
    if (!loaded) throw Error("migration journal is missing");
    const MigrationPaths paths = loaded->envelope.payload.paths;
    if (!same_path(journal_dir, paths.journal_dir)) throw Error("journal path does not match the migration path map");
    switch (loaded->envelope.payload.phase) {
        case MigrationPhase::rolled_back: return;
        case MigrationPhase::completed:
            // Only checks the artifacts and writes the completed-journal copy a crash may have
            // cut off; an identical copy is left alone.
            return execute_migration(paths, real_migration_actions());
        case MigrationPhase::rolling_back:
        case MigrationPhase::failed: return rollback_command(paths, real_migration_actions(), false);
        default: stage_migration(paths); return execute_migration(paths, real_migration_actions());
    }
}

}  // namespace

bool migrate_layout_command(const std::vector<std::string>& args) {
    auto it = std::find(args.begin(), args.end(), "migrate-layout");
    if (it == args.end()) return false;
    const Options o = parse(args, static_cast<std::size_t>(it - args.begin()));
    if (o.helper) {
        run_helper(*o.journal_dir);
        return true;
    }
    if (o.rollback) {
        const MigrationPaths paths = detect_layout_with_service_config(o.config);
        if (!load_journal(records_dir(paths))) {
            std::printf("No layout migration journal exists at %s; nothing to roll back.\n", paths.journal_dir.c_str());
            return true;
        }
        rollback_command(paths, real_migration_actions(), o.force);
        std::printf("Layout rollback completed successfully.\n");
        return true;
    }
    const LayoutMigrationReport report = build_migration_path_map(o.config);
    const std::string text = o.json ? report_json(report) : report_text(report);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return true;
}

}  // namespace velk::migration
