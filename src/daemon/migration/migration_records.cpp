#include "daemon/migration/migration_records.hpp"

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/config/journal_values.hpp"
#include "daemon/migration/durable_files.hpp"
#include "daemon/migration/json_indent.hpp"
#include "util/error.hpp"

namespace velk::migration {

namespace fs = std::filesystem;
using json::Kind;
using json::Value;

namespace {

constexpr std::array kPhases = {"preparing", "prepared",  "staging",      "staged",      "helper_launched",
                                "executing", "completed", "rolling_back", "rolled_back", "failed"};
constexpr std::array kRoles = {"a0_daemon", "a0_cli", "old_service", "a1_daemon", "a1_cli", "new_service"};
constexpr std::array kRoleMessages = {"A0Daemon", "A0Cli", "OldService", "A1Daemon", "A1Cli", "NewService"};
constexpr std::array kActionTypes = {
    "stop_old_service",   "disable_old_service", "move_state",       "install_new_service", "reload_service_manager",
    "enable_new_service", "start_new_service",   "probe_new_daemon", "install_aliases",     "write_completed_marker"};
constexpr std::array kStates = {"pending", "started", "completed", "rolled_back"};
constexpr std::array kPlatforms = {"linux", "windows", "other"};

Value str(std::string s) { return Value::string(std::move(s)); }
Value path_value(const fs::path& p) { return str(path_text(p)); }
template <typename T, typename F>
Value opt(const std::optional<T>& v, F&& f) {
    return v ? f(*v) : Value(nullptr);
}
Value obj(std::vector<json::Member> members) { return Value::object(std::move(members)); }

Value layout_value(const BrandLayout& l) {
    return obj({{"config_path", path_value(l.config_path)},
                {"data_dir", path_value(l.data_dir)},
                {"attachments_dir", path_value(l.attachments_dir)},
                {"daemon_path", path_value(l.daemon_path)},
                {"cli_path", path_value(l.cli_path)},
                {"service_name", str(l.service_name)},
                {"service_definition", opt(l.service_definition, [](const std::string& s) { return path_value(s); })}});
}

Value move_value(const MoveRecord& m) {
    return obj({{"label", str(m.label)},
                {"source", path_value(m.source)},
                {"destination", path_value(m.destination)},
                {"initially_present", Value::boolean(m.initially_present)},
                {"manifest_sha256", opt(m.manifest_sha256, str)}});
}

Value action_value(const ActionRecord& a) {
    std::vector<json::Member> kind{{"type", str(action_type_name(a.kind.type))}};
    if (a.kind.type == ActionType::move_state) kind.push_back({"index", Value::u64(a.kind.index)});
    return obj({{"kind", obj(std::move(kind))},
                {"state", str(kStates[static_cast<std::size_t>(a.state)])},
                {"attempts", Value::u64(a.attempts)},
                {"last_error", opt(a.last_error, str)}});
}

Value helper_value(const HelperReceipt& h) {
    return obj({{"launcher", str(h.launcher)},
                {"process_id", opt(h.process_id, [](std::uint32_t p) { return Value::u64(p); })},
                {"launched_at", str(h.launched_at)}});
}

// ---- reading ----

[[noreturn]] void bad(const std::string& what) { throw Error(what); }

const Value::Object& as_object(const Value& v, const char* record) {
    if (v.kind() != Kind::Object) bad(std::string("invalid type, expected struct ") + record);
    return v.as_object();
}

std::string read_string(const Value& v) {
    if (v.kind() != Kind::String) bad("invalid type, expected a string");
    return v.as_string();
}
bool read_bool(const Value& v) {
    if (v.kind() != Kind::Bool) bad("invalid type, expected a boolean");
    return v.as_bool();
}
std::uint64_t read_u64(const Value& v, std::uint64_t max) {
    if (v.kind() != Kind::U64 || v.as_u64() > max) bad("invalid value, expected an unsigned integer");
    return v.as_u64();
}
// A name as a string, or a one-key object naming it with a null value.
template <std::size_t N>
std::size_t read_enum(const Value& v, const std::array<const char*, N>& names) {
    std::string s;
    if (v.kind() == Kind::String) {
        s = v.as_string();
    } else if (v.kind() == Kind::Object) {
        const auto& members = v.as_object();
        if (members.size() != 1)
            bad("invalid length " + std::to_string(members.size()) + ", expected map with a single key");
        if (!members.front().value.is_null()) bad("invalid type, expected unit variant");
        s = members.front().key;
    } else {
        bad("invalid type, expected string or map");
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (s == names[i]) return i;
    }
    bad("unknown variant `" + s + "`");
}

[[noreturn]] void too_long(std::size_t got) {
    bad("invalid length " + std::to_string(got) + ", expected fewer elements in array");
}
[[noreturn]] void too_short(std::size_t got, const std::string& expected, std::size_t fields) {
    bad("invalid length " + std::to_string(got) + ", expected " + expected + " with " + std::to_string(fields) +
        (fields == 1 ? " element" : " elements"));
}

// A record is an object (the last occurrence of a key wins; unknown keys are skipped) or an
// array holding every field in declaration order. `readers` are in declaration order.
struct Fields {
    std::vector<std::pair<std::string, std::function<void(const Value&)>>> readers;
    std::vector<std::string> required;

    void run(const Value& v, const char* record) {
        if (v.kind() == Kind::Array) {
            const auto& items = v.as_array();
            if (items.size() > readers.size()) too_long(items.size());
            if (items.size() < readers.size()) too_short(items.size(), std::string("struct ") + record, readers.size());
            for (std::size_t i = 0; i < items.size(); ++i) readers[i].second(items[i]);
            return;
        }
        std::vector<bool> seen(readers.size(), false);
        for (const auto& m : as_object(v, record)) {
            for (std::size_t i = 0; i < readers.size(); ++i) {
                if (readers[i].first != m.key) continue;
                readers[i].second(m.value);
                seen[i] = true;
                break;
            }
        }
        for (const auto& key : required) {
            for (std::size_t i = 0; i < readers.size(); ++i) {
                if (readers[i].first == key && !seen[i]) bad("missing field `" + key + "`");
            }
        }
    }
};

template <typename T, typename F>
std::function<void(const Value&)> optional_of(std::optional<T>& out, F&& f) {
    return [&out, f](const Value& v) {
        if (v.is_null())
            out.reset();
        else
            out = f(v);
    };
}

BrandLayout read_layout(const Value& v) {
    BrandLayout l;
    Fields f;
    f.readers = {{"config_path", [&](const Value& x) { l.config_path = read_string(x); }},
                 {"data_dir", [&](const Value& x) { l.data_dir = read_string(x); }},
                 {"attachments_dir", [&](const Value& x) { l.attachments_dir = read_string(x); }},
                 {"daemon_path", [&](const Value& x) { l.daemon_path = read_string(x); }},
                 {"cli_path", [&](const Value& x) { l.cli_path = read_string(x); }},
                 {"service_name", [&](const Value& x) { l.service_name = read_string(x); }},
                 {"service_definition", optional_of(l.service_definition, read_string)}};
    f.required = {"config_path", "data_dir", "attachments_dir", "daemon_path", "cli_path", "service_name"};
    f.run(v, "BrandLayout");
    return l;
}

MigrationPaths read_paths(const Value& v) {
    MigrationPaths p;
    Fields f;
    f.readers = {{"platform", [&](const Value& x) { p.platform = kPlatforms[read_enum(x, kPlatforms)]; }},
                 {"explicit_config", [&](const Value& x) { p.explicit_config = read_bool(x); }},
                 {"old", [&](const Value& x) { p.old_layout = read_layout(x); }},
                 {"new", [&](const Value& x) { p.new_layout = read_layout(x); }},
                 {"journal_dir", [&](const Value& x) { p.journal_dir = read_string(x); }},
                 {"backup_dir", [&](const Value& x) { p.backup_dir = read_string(x); }},
                 {"completed_marker", [&](const Value& x) { p.completed_marker = read_string(x); }}};
    f.required = {"platform", "explicit_config", "old", "new", "journal_dir", "backup_dir", "completed_marker"};
    f.run(v, "MigrationPaths");
    return p;
}

template <typename T, typename F>
std::vector<T> read_array(const Value& v, F&& f) {
    if (v.kind() != Kind::Array) bad("invalid type, expected a sequence");
    std::vector<T> out;
    for (const auto& e : v.as_array()) out.push_back(f(e));
    return out;
}

ArtifactRecord read_artifact(const Value& v) {
    ArtifactRecord a;
    Fields f;
    f.readers = {{"role", [&](const Value& x) { a.role = static_cast<ArtifactRole>(read_enum(x, kRoles)); }},
                 {"source", [&](const Value& x) { a.source = read_string(x); }},
                 {"stored_path", [&](const Value& x) { a.stored_path = read_string(x); }},
                 {"sha256", [&](const Value& x) { a.sha256 = read_string(x); }},
                 {"length", [&](const Value& x) { a.length = read_u64(x, UINT64_MAX); }},
                 {"executable", [&](const Value& x) { a.executable = read_bool(x); }}};
    f.required = {"role", "source", "stored_path", "sha256", "length", "executable"};
    f.run(v, "ArtifactRecord");
    return a;
}

MoveRecord read_move(const Value& v) {
    MoveRecord m;
    Fields f;
    f.readers = {{"label", [&](const Value& x) { m.label = read_string(x); }},
                 {"source", [&](const Value& x) { m.source = read_string(x); }},
                 {"destination", [&](const Value& x) { m.destination = read_string(x); }},
                 {"initially_present", [&](const Value& x) { m.initially_present = read_bool(x); }},
                 {"manifest_sha256", optional_of(m.manifest_sha256, read_string)}};
    f.required = {"label", "source", "destination", "initially_present"};
    f.run(v, "MoveRecord");
    return m;
}

// An object holding the tag "type", or an array whose first element is the tag; a move_state
// also takes its `index` (a further member, or the one further element).
ActionKind read_kind(const Value& v) {
    ActionKind kind;
    if (v.kind() == Kind::Array) {
        const auto& items = v.as_array();
        if (items.empty()) bad("invalid length 0, expected internally tagged enum ActionKind");
        kind.type = static_cast<ActionType>(read_enum(items.front(), kActionTypes));
        const std::size_t rest = items.size() - 1;
        if (kind.type != ActionType::move_state) {
            if (rest != 0) too_long(rest);
            return kind;
        }
        if (rest < 1) too_short(rest, "struct variant ActionKind::MoveState", 1);
        if (rest > 1) too_long(rest);
        kind.index = read_u64(items[1], UINT64_MAX);
        return kind;
    }
    const auto& members = as_object(v, "ActionKind");
    const Value* type = nullptr;
    const Value* index = nullptr;
    for (const auto& m : members) {
        if (m.key == "type")
            type = &m.value;
        else if (m.key == "index")
            index = &m.value;
    }
    if (!type) bad("missing field `type`");
    kind.type = static_cast<ActionType>(read_enum(*type, kActionTypes));
    if (kind.type == ActionType::move_state) {
        if (!index) bad("missing field `index`");
        kind.index = read_u64(*index, UINT64_MAX);
    }
    return kind;
}

ActionRecord read_action(const Value& v) {
    ActionRecord a;
    Fields f;
    f.readers = {
        {"kind", [&](const Value& x) { a.kind = read_kind(x); }},
        {"state", [&](const Value& x) { a.state = static_cast<ActionState>(read_enum(x, kStates)); }},
        {"attempts", [&](const Value& x) { a.attempts = static_cast<std::uint32_t>(read_u64(x, UINT32_MAX)); }},
        {"last_error", optional_of(a.last_error, read_string)}};
    f.required = {"kind", "state", "attempts"};
    f.run(v, "ActionRecord");
    return a;
}

HelperReceipt read_helper(const Value& v) {
    HelperReceipt h;
    Fields f;
    f.readers = {
        {"launcher", [&](const Value& x) { h.launcher = read_string(x); }},
        {"process_id",
         optional_of(h.process_id, [](const Value& x) { return static_cast<std::uint32_t>(read_u64(x, UINT32_MAX)); })},
        {"launched_at", [&](const Value& x) { h.launched_at = read_string(x); }}};
    f.required = {"launcher", "launched_at"};
    f.run(v, "HelperReceipt");
    return h;
}

}  // namespace

std::string path_text(const fs::path& path) {
    const std::string& s = path.native();
    if (!valid_utf8(s)) throw Error("path contains invalid UTF-8 characters");
    return s;
}

const char* phase_name(MigrationPhase phase) { return kPhases[static_cast<std::size_t>(phase)]; }
const char* role_name(ArtifactRole role) { return kRoles[static_cast<std::size_t>(role)]; }
const char* role_message_name(ArtifactRole role) { return kRoleMessages[static_cast<std::size_t>(role)]; }
const char* action_type_name(ActionType type) { return kActionTypes[static_cast<std::size_t>(type)]; }

Value to_value(const MigrationPaths& p) {
    return obj({{"platform", str(p.platform)},
                {"explicit_config", Value::boolean(p.explicit_config)},
                {"old", layout_value(p.old_layout)},
                {"new", layout_value(p.new_layout)},
                {"journal_dir", path_value(p.journal_dir)},
                {"backup_dir", path_value(p.backup_dir)},
                {"completed_marker", path_value(p.completed_marker)}});
}

Value to_value(const ArtifactRecord& a) {
    return obj({{"role", str(role_name(a.role))},
                {"source", path_value(a.source)},
                {"stored_path", path_value(a.stored_path)},
                {"sha256", str(a.sha256)},
                {"length", Value::u64(a.length)},
                {"executable", Value::boolean(a.executable)}});
}

Value to_value(const MigrationJournal& j) {
    Value::Array artifacts, moves, actions;
    for (const auto& a : j.artifacts) artifacts.push_back(to_value(a));
    for (const auto& m : j.moves) moves.push_back(move_value(m));
    for (const auto& a : j.actions) actions.push_back(action_value(a));
    return obj({{"migration_id", str(j.migration_id.to_string())},
                {"created_by_version", str(j.created_by_version)},
                {"target_version", opt(j.target_version, str)},
                {"expected_node_name", opt(j.expected_node_name, str)},
                {"phase", str(phase_name(j.phase))},
                {"paths", to_value(j.paths)},
                {"artifacts", Value::array(std::move(artifacts))},
                {"moves", Value::array(std::move(moves))},
                {"actions", Value::array(std::move(actions))},
                {"helper", opt(j.helper, helper_value)},
                {"last_error", opt(j.last_error, str)}});
}

Value journal_tree(const MigrationJournal& journal) { return canonical_journal_value(to_value(journal)); }
std::string journal_text(const MigrationJournal& journal) { return indented_json(to_value(journal)); }
std::string paths_text(const MigrationPaths& paths) { return indented_json(to_value(paths)); }
std::string artifacts_text(const std::vector<ArtifactRecord>& artifacts) {
    Value::Array list;
    for (const auto& a : artifacts) list.push_back(to_value(a));
    return indented_json(Value::array(std::move(list)));
}

MigrationJournal journal_from_tree(const Value& tree) {
    MigrationJournal j;
    Fields f;
    f.readers = {
        {"migration_id", [&](const Value& x) { j.migration_id = Uuid::parse(read_string(x)); }},
        {"created_by_version", [&](const Value& x) { j.created_by_version = read_string(x); }},
        {"target_version", optional_of(j.target_version, read_string)},
        {"expected_node_name", optional_of(j.expected_node_name, read_string)},
        {"phase", [&](const Value& x) { j.phase = static_cast<MigrationPhase>(read_enum(x, kPhases)); }},
        {"paths", [&](const Value& x) { j.paths = read_paths(x); }},
        {"artifacts", [&](const Value& x) { j.artifacts = read_array<ArtifactRecord>(x, read_artifact); }},
        {"moves", [&](const Value& x) { j.moves = read_array<MoveRecord>(x, read_move); }},
        {"actions", [&](const Value& x) { j.actions = read_array<ActionRecord>(x, read_action); }},
        {"helper", optional_of(j.helper, read_helper)},
        {"last_error", optional_of(j.last_error, read_string)},
    };
    f.required = {"migration_id", "created_by_version", "phase", "paths", "artifacts", "moves", "actions"};
    f.run(tree, "MigrationJournal");
    return j;
}

namespace {
bool same_layout(const BrandLayout& a, const BrandLayout& b) {
    return same_path(a.config_path, b.config_path) && same_path(a.data_dir, b.data_dir) &&
           same_path(a.attachments_dir, b.attachments_dir) && same_path(a.daemon_path, b.daemon_path) &&
           same_path(a.cli_path, b.cli_path) && a.service_name == b.service_name &&
           a.service_definition == b.service_definition;
}
}  // namespace

bool same_paths(const MigrationPaths& a, const MigrationPaths& b) {
    return a.platform == b.platform && a.explicit_config == b.explicit_config &&
           same_layout(a.old_layout, b.old_layout) && same_layout(a.new_layout, b.new_layout) &&
           same_path(a.journal_dir, b.journal_dir) && same_path(a.backup_dir, b.backup_dir) &&
           same_path(a.completed_marker, b.completed_marker);
}

}  // namespace velk::migration
