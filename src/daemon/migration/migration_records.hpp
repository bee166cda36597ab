#pragma once
// The layout migration's journal record and everything nested in it, with its JSON forms: a value
// tree with keys in byte order (journal records), indented text in declaration order (backup
// and completed-journal files), and the reader of a tree.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/config/brand_layout.hpp"
#include "util/uuid.hpp"
#include "wire/json/value.hpp"

namespace velk::migration {

enum class MigrationPhase {
    preparing,
    prepared,
    staging,
    staged,
    helper_launched,
    executing,
    completed,
    rolling_back,
    rolled_back,
    failed
};
enum class ArtifactRole { a0_daemon, a0_cli, old_service, a1_daemon, a1_cli, new_service };
enum class ActionType {
    stop_old_service,
    disable_old_service,
    move_state,
    install_new_service,
    reload_service_manager,
    enable_new_service,
    start_new_service,
    probe_new_daemon,
    install_aliases,
    write_completed_marker,
};
enum class ActionState { pending, started, completed, rolled_back };

struct ActionKind {
    ActionType type = ActionType::stop_old_service;
    std::uint64_t index = 0;  // move_state only
};

struct ArtifactRecord {
    ArtifactRole role = ArtifactRole::a0_daemon;
    std::filesystem::path source;
    std::filesystem::path stored_path;
    std::string sha256;
    std::uint64_t length = 0;
    bool executable = false;
};

struct MoveRecord {
    std::string label;
    std::filesystem::path source;
    std::filesystem::path destination;
    bool initially_present = false;
    std::optional<std::string> manifest_sha256;
};

struct ActionRecord {
    ActionKind kind;
    ActionState state = ActionState::pending;
    std::uint32_t attempts = 0;
    std::optional<std::string> last_error;
};

struct HelperReceipt {
    std::string launcher;
    std::optional<std::uint32_t> process_id;
    std::string launched_at;
};

struct MigrationJournal {
    Uuid migration_id;
    std::string created_by_version;
    std::optional<std::string> target_version;
    std::optional<std::string> expected_node_name;
    MigrationPhase phase = MigrationPhase::preparing;
    MigrationPaths paths;
    std::vector<ArtifactRecord> artifacts;
    std::vector<MoveRecord> moves;
    std::vector<ActionRecord> actions;
    std::optional<HelperReceipt> helper;
    std::optional<std::string> last_error;
};

const char* phase_name(MigrationPhase phase);
const char* role_name(ArtifactRole role);          // "a0_daemon"
const char* role_message_name(ArtifactRole role);  // "A0Daemon"
const char* action_type_name(ActionType type);

// Declaration order; throw velk::Error("path contains invalid UTF-8 characters").
json::Value to_value(const MigrationPaths& paths);
json::Value to_value(const ArtifactRecord& artifact);
json::Value to_value(const MigrationJournal& journal);
// Keys in ascending byte order at every level.
json::Value journal_tree(const MigrationJournal& journal);
// Two-blank indentation, declaration order, no trailing line break.
std::string journal_text(const MigrationJournal& journal);
std::string paths_text(const MigrationPaths& paths);
std::string artifacts_text(const std::vector<ArtifactRecord>& artifacts);

// Throws velk::Error on the first wrong value or missing required key.
MigrationJournal journal_from_tree(const json::Value& tree);

// Every member equal, paths compared component by component.
bool same_paths(const MigrationPaths& a, const MigrationPaths& b);

// The UTF-8 text of a path, or velk::Error("path contains invalid UTF-8 characters").
std::string path_text(const std::filesystem::path& path);

}  // namespace velk::migration
