#include "daemon/config/config_keys.hpp"

#include <array>

#include "daemon/config/config_watcher.hpp"
#include "util/error.hpp"

namespace velk::config_keys {
namespace {

// In the order of the reader's fields: it numbers them so.
constexpr std::array kRoot{
    Key{"bind", "string", "\"0.0.0.0\"", "Address the client port listens on."},
    Key{"port", "integer (0-65535)", "9178", "The client port (HTTP and WebSocket)."},
    Key{"token", "string", "generated", "The token clients authenticate with; written at the first start."},
    Key{"display_name", "string", "", "The node's name as clients and peers show it."},
    Key{"claude_bin", "string", "`claude` on the PATH",
        "Older name of `agents.claude.bin`, read when the file leaves that one at its default."},
    Key{"default_working_dir", "string", "", "Working directory of a session that names none."},
    Key{"arguments", "list of strings", "",
        "Older name of `agents.claude.args` (also read as `claude_extra_args`), read when that one is empty."},
    Key{"user_secret", "string", "", "The secret that gives a client adoption mode (also read as `adoption_secret`)."},
    Key{"cluster", "table", "", "See `[cluster]`."},
    Key{"notifications", "table", "", "See `[notifications]`."},
    Key{"update", "table", "", "See `[update]`."},
    Key{"output_keep_rows", "integer", "50000", "Rows of stored session output kept per session."},
    Key{"output_max_age_days", "integer", "30", "Days stored session output is kept."},
    Key{"default_pty_shell", "string", "the account's shell", "Program of a terminal session that names none."},
    Key{"tls_cert", "string", "", "PEM certificate of the client port; with `tls_key`, it serves wss://."},
    Key{"tls_key", "string", "", "PEM private key of `tls_cert`."},
    Key{"drain_timeout_secs", "integer", "10", "Seconds a stop waits for the cluster's replication to drain."},
    Key{"audit_log_path", "string", "", "File the audit log appends its JSON lines to; none when unset."},
    Key{"commands", "list of tables", "the shells found", "See `[[commands]]`."},
    Key{"claude_command_seeded", "boolean", "false",
        "Written by the daemon once it has offered the Claude command in `commands`; set to false, the next start or "
        "reload offers it again (when `commands` lacks it) and sets it back.",
        "offers the command again"},
    Key{"env", "table of strings", "", "Variables every new session and agent turn starts with."},
    Key{"agents", "table", "", "See `[agents.<kind>]`."},
    Key{"openrouter", "table", "", "See `[openrouter]`."},
    Key{"models", "table", "", "See `[models]`."},
    Key{"log_filter", "string", "",
        "Log filter (`info`, `velk_daemon::session=debug`, …) unless `SPDLOG_LEVEL` is set."},
    Key{"default_session_user", "string", "", "OS account sessions run as when a request names none."},
    Key{"trusted_dirs", "list of strings", "", "Folders whose agents start without asking for trust."},
    Key{"notes", "table", "", "See `[notes]`."},
    Key{"persistent_sessions", "boolean", "false", "Stored and written back; this version acts on it nowhere."},
    Key{"keyboard_shortcuts", "table of strings", "", "Client keyboard shortcuts, handed to clients as they are."},
    Key{"ssh_secret_key", "string", "generated", "The node's SSH secret key; written at the first start."},
    Key{"ssh_secret_key_owner", "UUID", "", "The node that made `ssh_secret_key`."},
    Key{"tunnel", "table", "", "See `[tunnel]`."},
    Key{"max_token_connections", "integer", "1024",
        "Connections the daemon's token may hold open at once; past it a connection's `auth` is refused."},
};

constexpr std::array kCluster{
    Key{"node_id", "UUID", "generated", "This node's id; written at the first start."},
    Key{"peers", "list of strings", "", "Peer addresses (`host:port`) dialled at the start."},
    Key{"peer_port", "integer (0-65535)", "9179", "The port peers connect to."},
    Key{"cluster_token", "string", "generated", "The secret members share; written at the first start."},
    Key{"advertise_address", "string", "", "Older single form of `advertise_addresses`, copied into it at a start."},
    Key{"advertise_addresses", "list of strings", "", "Addresses peers are told to reach this node at."},
    Key{"display_name", "string", "", "The node's name in the cluster."},
    Key{"peer_nodes", "list of tables", "", "The members this node knows of; see `[[cluster.peer_nodes]]`."},
    Key{"plain_peer_links", "boolean", "false", "Let peers link without TLS."},
};

constexpr std::array kPeerEntry{
    Key{"node_id", "UUID", "", "The member's id."},
    Key{"name", "string", "", "Its name."},
    Key{"addresses", "list of strings", "", "Where it is reached."},
};

constexpr std::array kTunnel{
    Key{"enabled", "boolean", "false", "Serve clients through the relay tunnel too."},
    Key{"enabled_updated_at", "integer", "", "When `enabled` last changed (Unix milliseconds); written by the daemon."},
    Key{"secret_key", "string", "generated when enabled", "The tunnel endpoint's secret key."},
    Key{"relay_url", "string", "\"https://relay.velk.dev:8443/\"", "The relay the tunnel registers with."},
};

constexpr std::array kUpdate{
    Key{"manifest_url", "string", "\"https://pelora.dev/\"", "Where updates are looked for; empty: none."},
    Key{"channel", "`semi-stable` or `unstable`", "\"semi-stable\"", "The release channel."},
    Key{"token", "string", "", "Token sent with the update check."},
    Key{"auto_check", "boolean", "true", "Check for updates on its own."},
    Key{"interval_secs", "integer", "21600", "Seconds between checks."},
};

constexpr std::array kAgents{
    Key{"claude", "table", "looked up on the PATH", "See `[agents.<kind>]`."},
    Key{"codex", "table", "looked up on the PATH", "See `[agents.<kind>]`."},
    Key{"opencode", "table", "looked up on the PATH", "See `[agents.<kind>]`."},
    Key{"copilot", "table", "`gh copilot`", "See `[agents.<kind>]`."},
    Key{"llama", "table", "`ollama run llama3`", "See `[agents.<kind>]`."},
};

constexpr std::array kAgent{
    Key{"bin", "string", "required", "The agent's program, for sessions, agent turns and chats alike."},
    Key{"args", "list of strings", "", "Arguments it starts with."},
    Key{"headless_args", "list of strings", "", "Arguments of a run without a terminal."},
};

constexpr std::array kModels{
    Key{"refresh_hours", "integer", "6", "Hours between refreshes of the model lists."},
    Key{"openrouter", "boolean", "true", "List OpenRouter's models."},
    Key{"extra", "table of lists of tables", "", "Models added per provider; see `[[models.extra.<provider>]]`."},
};

constexpr std::array kModelOverride{
    Key{"id", "string", "required", "The model's id."},
    Key{"label", "string", "", "Its name in lists."},
    Key{"tier", "string", "", "Its tier."},
    Key{"context_window", "integer", "", "Its context window, in tokens."},
};

constexpr std::array kOpenRouter{
    Key{"api_key", "string", "", "The OpenRouter API key."},
};

constexpr std::array kNotifications{
    Key{"agent_detection", "list of tables", "Claude's and Codex's",
        "How an agent's working state is read from its terminal title; see "
        "`[[notifications.agent_detection]]`."},
};

constexpr std::array kDetectionPattern{
    Key{"name", "string", "required", "The agent it recognises."},
    Key{"working_title_regex", "string", "required", "A title that matches says the agent is working."},
};

constexpr std::array kNotes{
    Key{"enabled", "boolean", "false", "Sync the notes vault with the bucket."},
    Key{"local_dir", "string", "", "The vault's folder."},
    Key{"user", "string", "", "The account the vault belongs to."},
    Key{"bucket", "string", "", "The S3 bucket."},
    Key{"endpoint", "string", "", "The S3 endpoint URL."},
    Key{"region", "string", "", "The bucket's region."},
    Key{"access_key", "string", "", "The S3 access key."},
    Key{"secret_key", "string", "", "The S3 secret key."},
    Key{"sync_interval_secs", "integer", "300", "Seconds between syncs."},
    Key{"updated_at", "integer", "0", "When the settings last changed (Unix milliseconds); written by the daemon."},
};

constexpr std::array kCommand{
    Key{"name", "string", "required", "The command's name in clients."},
    Key{"program", "string", "required", "The program it starts."},
    Key{"args", "list of strings", "", "Its arguments."},
    Key{"enabled", "boolean", "true", "Offered to clients."},
};

constexpr std::array kTables{
    Table{"", "", "The top level of the file.", kRoot},
    Table{"cluster", "[cluster]", "This node as a cluster member.", kCluster},
    Table{"cluster.peer_nodes[]", "[[cluster.peer_nodes]]", "One known member.", kPeerEntry},
    Table{"tunnel", "[tunnel]", "The relay tunnel.", kTunnel},
    Table{"update", "[update]", "Self-update.", kUpdate},
    Table{"agents", "[agents]", "The agent programs, one table each.", kAgents},
    Table{"agents.<kind>", "[agents.claude], [agents.codex], …", "One agent program.", kAgent},
    Table{"models", "[models]", "The model lists.", kModels},
    Table{"models.extra.<provider>[]", "[[models.extra.<provider>]]", "One model added to a provider's list.",
          kModelOverride},
    Table{"openrouter", "[openrouter]", "OpenRouter.", kOpenRouter},
    Table{"notifications", "[notifications]", "Agent state notifications.", kNotifications},
    Table{"notifications.agent_detection[]", "[[notifications.agent_detection]]", "One agent's working title.",
          kDetectionPattern},
    Table{"notes", "[notes]", "The notes vault and its S3 sync.", kNotes},
    Table{"commands[]", "[[commands]]", "One command clients can start as a session.", kCommand},
};

// The path a reload's restart list names a key by: up to the first table that has many entries.
std::string reload_path(std::string_view table, std::string_view key) {
    std::string path = table.empty() ? std::string(key) : std::string(table) + "." + std::string(key);
    const auto many = path.find_first_of("<[");
    if (many == std::string::npos) return path;
    path.resize(many);
    if (!path.empty() && path.back() == '.') path.pop_back();
    return path;
}

// A table cell holds no line break or bar of its own.
std::string cell(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '|')
            out += "\\|";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::span<const Table> tables() { return kTables; }

const Table& table(std::string_view path) {
    for (const auto& t : kTables)
        if (t.path == path) return t;
    throw Error("no configuration table " + std::string(path));
}

std::vector<std::string_view> names(std::string_view path) {
    std::vector<std::string_view> out;
    for (const auto& k : table(path).keys) out.push_back(k.name);
    return out;
}

std::string reference() {
    std::string out =
        "# Configuration reference\n\n"
        "Every key of `config.toml`, table by table, with its type, its default, and whether a reload "
        "(an edit of the file while the daemon runs, or `kill -HUP`) puts a change in force or only a "
        "restart does. A key left out has its default; a key not listed here is kept and not used (the "
        "daemon names it in a warning). Where the file lives, and what the daemon writes into it, is in "
        "the README (Configuration).\n\n"
        "This file is written from the table the daemon reads the file with "
        "(src/daemon/config/config_keys.cpp); tests/config/config_reference_test.cpp checks that it is "
        "current and writes it again with `VELK_WRITE_CONFIG_REFERENCE=1`.\n";
    for (const auto& t : kTables) {
        out += "\n## ";
        out += t.header.empty() ? std::string("Top level") : "`" + std::string(t.header) + "`";
        out += "\n\n";
        out += t.about;
        out += "\n\n| key | type | default | a reload | |\n|---|---|---|---|---|\n";
        for (const auto& k : t.keys) {
            // A table that has a section of its own is applied key by key, as that section says.
            const std::string_view reload = !k.reload.empty()                                       ? k.reload
                                            : reload_waits_for_restart(reload_path(t.path, k.name)) ? "restart required"
                                            : k.about.starts_with("See `")                          ? "as its keys say"
                                                                                                    : "applies it";
            out += "| `" + std::string(k.name) + "` | " + cell(k.type) + " | " +
                   (k.default_text.empty() ? std::string("none") : cell(k.default_text)) + " | " + std::string(reload) +
                   " | " + cell(k.about) + " |\n";
        }
    }
    return out;
}

}  // namespace velk::config_keys
