#pragma once
// The daemon's configuration record (config.toml) and its sections, with their defaults.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/uuid.hpp"

namespace velk {

inline constexpr std::uint16_t kDefaultPort = 9178;
inline constexpr std::uint16_t kDefaultPeerPort = 9179;
// Build settings: the product site that serves update manifests, and the relay endpoint.
inline constexpr const char* kDefaultManifestUrl = "https://pelora.dev/";
inline constexpr const char* kDefaultRelayUrl = "https://relay.velk.dev:8443/";

enum class UpdateChannel { semi_stable, unstable };
const char* update_channel_name(UpdateChannel channel);  // "semi-stable" / "unstable"

struct PeerEntry {
    std::optional<Uuid> node_id;
    std::optional<std::string> name;
    std::vector<std::string> addresses;
    friend bool operator==(const PeerEntry&, const PeerEntry&) = default;
};

struct ClusterSection {
    std::optional<Uuid> node_id;
    std::vector<std::string> peers;
    std::uint16_t peer_port = kDefaultPeerPort;
    std::string cluster_token;
    std::optional<std::string> advertise_address;  // read, never written
    std::vector<std::string> advertise_addresses;
    std::optional<std::string> display_name;
    std::vector<PeerEntry> peer_nodes;
    // The operator's choice of peer links without TLS: a node that serves a certificate dials
    // peers plain only then. Written only when set.
    bool plain_peer_links = false;
    friend bool operator==(const ClusterSection&, const ClusterSection&) = default;
};

struct TunnelSection {
    bool enabled = false;
    std::optional<std::int64_t> enabled_updated_at;  // ms since the Unix epoch
    std::optional<std::string> secret_key;           // 32 bytes, standard base64
    std::optional<std::string> relay_url;
    friend bool operator==(const TunnelSection&, const TunnelSection&) = default;
};

struct UpdateSection {
    std::optional<std::string> manifest_url = std::string(kDefaultManifestUrl);
    UpdateChannel channel = UpdateChannel::semi_stable;
    std::optional<std::string> token;
    bool auto_check = true;
    std::uint64_t interval_secs = 21600;
    friend bool operator==(const UpdateSection&, const UpdateSection&) = default;
};

struct AgentSettings {
    std::string bin;
    std::vector<std::string> args;
    std::vector<std::string> headless_args;
    friend bool operator==(const AgentSettings&, const AgentSettings&) = default;
};

struct AgentsSection {
    AgentSettings claude;
    AgentSettings codex;
    AgentSettings opencode;
    AgentSettings copilot;
    AgentSettings llama;
    friend bool operator==(const AgentsSection&, const AgentsSection&) = default;
};

struct ModelOverride {
    std::string id;
    std::optional<std::string> label;
    std::optional<std::string> tier;
    std::optional<std::uint32_t> context_window;
    friend bool operator==(const ModelOverride&, const ModelOverride&) = default;
};

struct ModelsSection {
    std::uint64_t refresh_hours = 6;
    bool openrouter = true;
    std::map<std::string, std::vector<ModelOverride>> extra;
    friend bool operator==(const ModelsSection&, const ModelsSection&) = default;
};

struct OpenRouterSection {
    std::optional<std::string> api_key;
    friend bool operator==(const OpenRouterSection&, const OpenRouterSection&) = default;
};

struct AgentDetectionPattern {
    std::string name;
    std::string working_title_regex;
    friend bool operator==(const AgentDetectionPattern&, const AgentDetectionPattern&) = default;
};

// The built-in agent-idle detection patterns ("claude", then "codex"); a new list each call.
std::vector<AgentDetectionPattern> default_agent_detection();

struct NotificationsSection {
    std::vector<AgentDetectionPattern> agent_detection = default_agent_detection();
    friend bool operator==(const NotificationsSection&, const NotificationsSection&) = default;
};

struct NotesSection {
    bool enabled = false;
    std::optional<std::string> local_dir;
    std::optional<std::string> user;
    std::optional<std::string> bucket;
    std::optional<std::string> endpoint;
    std::optional<std::string> region;
    std::optional<std::string> access_key;
    std::optional<std::string> secret_key;
    std::uint64_t sync_interval_secs = 300;
    std::int64_t updated_at = 0;
    friend bool operator==(const NotesSection&, const NotesSection&) = default;
};

struct NodeCommand {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    bool enabled = true;
    friend bool operator==(const NodeCommand&, const NodeCommand&) = default;
};

// One step of the way from the root table to a nested one: a key, and for a list of records the
// entry's place in it.
struct TableStep {
    std::string key;
    std::optional<std::size_t> index;
    friend bool operator==(const TableStep&, const TableStep&) = default;
};

// A key of config.toml that no record knows: a typo, or a key of another version. It is not
// used, and each save writes it back where it stood (after the known key before it), as the
// user wrote it.
struct UnknownKey {
    std::vector<TableStep> table;  // the table that holds it; empty for the root
    std::string key;
    bool section = false;                   // a table or list of tables with headers of its own
    std::size_t line = 0;                   // of its key, in the file it was read from
    std::optional<std::string> suggestion;  // the known key of its table it most likely means
    std::vector<std::string> after;         // the known keys before it in its table, nearest first
    std::string keys_text;                  // what stands among the table's keys ("log_fliter = \"info\"\n")
    std::string tables_text;                // what stands among its sub-tables ("[tunel]\n…")
    // The same key with the same text, wherever the file that held it had it.
    friend bool operator==(const UnknownKey& a, const UnknownKey& b) {
        return a.table == b.table && a.key == b.key && a.keys_text == b.keys_text && a.tables_text == b.tables_text;
    }
};

// What a load found beside the file's content: two configurations with the same content are
// equal whatever their flags.
struct LoadFlag {
    bool value = false;
    LoadFlag& operator=(bool v) {
        value = v;
        return *this;
    }
    explicit operator bool() const { return value; }
    friend bool operator==(const LoadFlag&, const LoadFlag&) { return true; }
};

// The root table of config.toml, members in the file's key order.
struct DaemonConfig {
    std::string bind = "0.0.0.0";
    std::uint16_t port = kDefaultPort;
    std::optional<std::string> token;
    std::optional<std::string> display_name;
    std::string claude_bin = "claude";
    std::optional<std::string> default_working_dir;
    std::optional<std::vector<std::string>> arguments;  // alias on reading: claude_extra_args
    std::optional<std::string> user_secret;             // alias on reading: adoption_secret
    std::optional<ClusterSection> cluster;
    std::optional<NotificationsSection> notifications;
    std::optional<UpdateSection> update;
    std::uint64_t output_keep_rows = 50000;
    std::uint32_t output_max_age_days = 30;
    std::optional<std::string> default_pty_shell;
    std::optional<std::string> tls_cert;
    std::optional<std::string> tls_key;
    std::uint64_t drain_timeout_secs = 10;
    std::optional<std::string> audit_log_path;
    std::vector<NodeCommand> commands;
    bool claude_command_seeded = false;
    std::map<std::string, std::string> env;
    std::optional<AgentsSection> agents;
    std::optional<OpenRouterSection> openrouter;
    std::optional<ModelsSection> models;
    std::optional<std::string> log_filter;
    std::optional<std::string> default_session_user;
    std::vector<std::string> trusted_dirs;
    std::optional<NotesSection> notes;
    bool persistent_sessions = false;
    std::map<std::string, std::string> keyboard_shortcuts;
    std::optional<std::string> ssh_secret_key;
    std::optional<Uuid> ssh_secret_key_owner;
    std::optional<TunnelSection> tunnel;
    // How many connections the daemon's token (or the cluster token, or the user secret) may hold
    // open at once; none: the built-in cap. Written only when set.
    std::optional<std::uint64_t> max_token_connections;
    // Keys of the file that no member reads, in the file's order.
    std::vector<UnknownKey> unknown_keys;
    // Not a key of the file: whether config.toml held a [cluster] section when it was read. Only
    // then does the daemon run a cluster node; a file created with defaults runs standalone.
    LoadFlag cluster_mode;
    friend bool operator==(const DaemonConfig&, const DaemonConfig&) = default;
};

// `claude` looked up on the machine, else the bare name.
std::string default_claude_bin();
// Every member at its missing-key default (claude_bin from the program lookup).
DaemonConfig default_daemon_config();
AgentSettings default_copilot_agent();
AgentSettings default_llama_agent();
// The five agents at their defaults (program lookups for each).
AgentsSection default_agents_section();

// --- config.toml as text (typed reader and writer) ---

// Parses and reads config.toml. Throws velk::Error whose message is the rendered error
// ("TOML parse error at line L, column C", the excerpt, the message, "in `key.path`").
DaemonConfig deserialize_daemon_config(std::string_view text);
// The fixed-layout TOML text of the whole record. Throws velk::Error on an unwritable value.
std::string serialize_daemon_config(const DaemonConfig& config);
// Reads only `log_filter`, ignoring every other key; throws like deserialize_daemon_config.
std::optional<std::string> read_log_filter_probe(std::string_view text);

// For the logging set-up: `log_filter` of config.toml (config_path()) when it holds more than
// white space, used as written. Nothing on any failure (no path or file, not TOML, not a string).
std::optional<std::string> configured_log_filter();
std::optional<std::string> configured_log_filter(const std::filesystem::path& path);
// The log filter by precedence: SPDLOG_LEVEL (even empty), then configured_log_filter, else
// nothing (the default filter applies).
std::optional<std::string> log_filter_text(const std::optional<std::filesystem::path>& config_path);

// --- loading and saving the file ---
// `records`: what this daemon (or command) last read from and wrote to each file, against which
// a save tells its own changes from edits made meanwhile.

class ConfigFileRecords;

// Finds (config_path()), creates or loads config.toml, repairs and saves it when needed.
// Throws velk::Error ("parsing <path>: <rendered reader error>", "reading config from …").
DaemonConfig load_config(ConfigFileRecords& records);
DaemonConfig load_config(ConfigFileRecords& records, const std::filesystem::path& path);
// For a running daemon: the file as it is now, repaired in memory only. Never writes the file
// and generates nothing: a file that is empty, does not parse or lacks a secret (`token`,
// `ssh_secret_key`, the cluster's `node_id` and `cluster_token`) throws velk::Error, and the
// running record stays; an enabled tunnel's missing key is made by the next start.
DaemonConfig reload_config(ConfigFileRecords& records, const std::filesystem::path& path);
// After a reload read `fresh` from `path`: each key the daemon's own saves changed that the file
// holds again as it was before them (saved from a copy older than those saves, as an editor's
// buffer) is written back as they left it, once, and the file read again into `fresh`. The keys
// put back, by their dotted names; none when there were none.
std::vector<std::string> keep_own_changes(ConfigFileRecords& records, const std::filesystem::path& path,
                                          DaemonConfig& fresh);
inline DaemonConfig load_or_create_config(ConfigFileRecords& records) { return load_config(records); }
inline DaemonConfig load_or_create_config(ConfigFileRecords& records, const std::filesystem::path& path) {
    return load_config(records, path);
}

// Replaces config.toml atomically (temp file 0600, fsync, rename, directory fsync).
void save_config(ConfigFileRecords& records, const DaemonConfig& config);
void save_config(ConfigFileRecords& records, const DaemonConfig& config, const std::filesystem::path& path);

}  // namespace velk
