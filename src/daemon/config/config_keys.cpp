// The keys of config.toml, record by record. A row binds a key to the member it reads and
// writes; the reader, the writer, the reload's checks and the reference all take it from here.
#include "daemon/config/config_keys.hpp"

#include <boost/pfr/core.hpp>

#include <array>

#include "daemon/config/config_codec.hpp"
#include "daemon/config/config_text_edit.hpp"
#include "daemon/config/program_lookup.hpp"
#include "util/error.hpp"

namespace velk::config_keys {

// Every member of a record but its `not_keys` is a key of its table, and no key is named twice:
// a member left without its row, or a second row for one, fails the build.
template <typename R>
consteval bool keys_cover_the_record() {
    constexpr auto& fields = Schema<R>::fields;
    // The inner loop starts at `i + 1`, so a row is never compared with itself and each pair is
    // checked once. A record with a single row, such as OpenRouterSection, has no pair to check.
    for (std::size_t i = 0; i < fields.size(); ++i)
        for (std::size_t j = i + 1; j < fields.size(); ++j)
            if (fields[i].key.name == fields[j].key.name) return false;
    // PFR counts the fields of an aggregate without needing their names, so the records have to
    // stay plain aggregates. ClusterSection has 9 rows and 0 other members: a tenth member without
    // a row makes this 10 against 9, and the assertion below the schema stops the build.
    return boost::pfr::tuple_size_v<R> == fields.size() + Schema<R>::not_keys;
}

namespace {

// Settings for an agent whose table the file leaves out. When the look-up finds nothing, the bare
// name stands in, so `bin` still names a program: for `codex` it is the path found or just
// `codex`. Both argument lists start empty.
AgentSettings looked_up(const char* program) {
    return AgentSettings{find_executable(program).value_or(program), {}, {}};
}

}  // namespace

// The primary Schema template is only declared, so using the rows of a record without a
// specialisation does not compile. A specialisation must also come before the first code that
// would instantiate it; here records held by others stand above their holders.
template <>
struct Schema<PeerEntry> {
    static constexpr std::string_view name = "PeerEntry";
    // How many members of the record have no row. Raise it only for a member that is not part of
    // the file; for any other, the count would still match while the key is neither read nor
    // written.
    static constexpr std::size_t not_keys = 0;
    // The array deduces its element type and length from the rows, so all rows must have the same
    // Field type. Chained calls such as `restart()` keep it, since each returns a changed copy;
    // the mark counts only if that returned copy is what goes into the array.
    static constexpr std::array fields{
        key<&PeerEntry::node_id>("node_id", "UUID", "", "The member's id."),
        key<&PeerEntry::name>("name", "string", "", "Its name."),
        key<&PeerEntry::addresses>("addresses", "list of strings", "", "Where it is reached."),
    };
};
static_assert(keys_cover_the_record<PeerEntry>(), "each member of PeerEntry is read and written by one row");

// The `cluster` row of DaemonConfig carries no restart mark, so the marks are set here key by key:
// changing `peer_port` needs a restart, changing `display_name` does not.
template <>
struct Schema<ClusterSection> {
    static constexpr std::string_view name = "ClusterSection";
    static constexpr std::size_t not_keys = 0;
    // `advertise_address` is read but not written back: a load copies it into
    // `advertise_addresses` when that list is empty, and the list is what gets written.
    // `peer_nodes` goes after all other keys of the table, so `plain_peer_links` is written before
    // it although its row stands below.
    static constexpr std::array fields{
        key<&ClusterSection::node_id>("node_id", "UUID", "generated", "This node's id; written at the first start.")
            .restart(),
        key<&ClusterSection::peers>("peers", "list of strings", "",
                                    "Peer addresses (`host:port`) dialled at the start."),
        key<&ClusterSection::peer_port>("peer_port", "integer (0-65535)", "9179", "The port peers connect to.")
            .restart(),
        key<&ClusterSection::cluster_token>("cluster_token", "string", "generated",
                                            "The secret members share; written at the first start."),
        key<&ClusterSection::advertise_address, ReadOnly<std::optional<std::string>>>(
            "advertise_address", "string", "", "Older single form of `advertise_addresses`, copied into it at a start.")
            .restart(),
        key<&ClusterSection::advertise_addresses>("advertise_addresses", "list of strings", "",
                                                  "Addresses peers are told to reach this node at.")
            .restart(),
        key<&ClusterSection::display_name>("display_name", "string", "", "The node's name in the cluster."),
        key<&ClusterSection::peer_nodes>("peer_nodes", "list of tables", "",
                                         "The members this node knows of; see `[[cluster.peer_nodes]]`.")
            .written_after_the_others(),
        key<&ClusterSection::plain_peer_links, WrittenWhenSet>("plain_peer_links", "boolean", "false",
                                                               "Let peers link without TLS."),
    };
};
static_assert(keys_cover_the_record<ClusterSection>(), "each member of ClusterSection is read and written by one row");

// No row here is marked for a restart because the `tunnel` row of DaemonConfig marks the section
// as a whole; a key added here falls under that mark.
template <>
struct Schema<TunnelSection> {
    static constexpr std::string_view name = "TunnelSection";
    static constexpr std::size_t not_keys = 0;
    // `secret_key` has no fill for a file that leaves it out, so it stays unset after reading. A
    // load generates it once `enabled` is true, while a reload leaves it unset for the next start
    // to make.
    static constexpr std::array fields{
        key<&TunnelSection::enabled>("enabled", "boolean", "false", "Serve clients through the relay tunnel too."),
        key<&TunnelSection::enabled_updated_at>(
            "enabled_updated_at", "integer", "",
            "When `enabled` last changed (Unix milliseconds); written by the daemon."),
        key<&TunnelSection::secret_key>("secret_key", "string", "generated when enabled",
                                        "The tunnel endpoint's secret key."),
        key<&TunnelSection::relay_url>("relay_url", "string", "\"https://relay.velk.dev:8443/\"",
                                       "The relay the tunnel registers with."),
    };
};
static_assert(keys_cover_the_record<TunnelSection>(), "each member of TunnelSection is read and written by one row");

// Neither these rows nor the `update` row of DaemonConfig ask for a restart. A key added here that
// takes effect only at the start needs its own `restart()`.
template <>
struct Schema<UpdateSection> {
    static constexpr std::string_view name = "UpdateSection";
    static constexpr std::size_t not_keys = 0;
    // The default in a row is text for the reference and sets no value, so a change to a member's
    // real default has to be repeated here. The 21600 of `interval_secs` is 6 × 3600 seconds, that
    // is six hours.
    static constexpr std::array fields{
        key<&UpdateSection::manifest_url, EmptyIsCleared>("manifest_url", "string", "\"https://pelora.dev/\"",
                                                          "Where updates are looked for; empty: none."),
        key<&UpdateSection::channel>("channel", "`semi-stable` or `unstable`", "\"semi-stable\"",
                                     "The release channel."),
        key<&UpdateSection::token>("token", "string", "", "Token sent with the update check."),
        key<&UpdateSection::auto_check>("auto_check", "boolean", "true", "Check for updates on its own."),
        key<&UpdateSection::interval_secs>("interval_secs", "integer", "21600", "Seconds between checks."),
    };
};
static_assert(keys_cover_the_record<UpdateSection>(), "each member of UpdateSection is read and written by one row");

// One schema serves every agent kind, so a row added here becomes a key of `[agents.claude]`,
// `[agents.codex]` and the others at once.
template <>
struct Schema<AgentSettings> {
    static constexpr std::string_view name = "AgentSettings";
    static constexpr std::size_t not_keys = 0;
    // `bin` is required once the table exists: an `[agents.codex]` with only `args` is not
    // completed by a look-up, because the fill in AgentsSection applies when the whole table is
    // left out.
    static constexpr std::array fields{
        key<&AgentSettings::bin>("bin", "string", "required",
                                 "The agent's program, for sessions, agent turns and chats alike.")
            .must_be_given(),
        key<&AgentSettings::args>("args", "list of strings", "", "Arguments it starts with."),
        key<&AgentSettings::headless_args>("headless_args", "list of strings", "",
                                           "Arguments of a run without a terminal."),
    };
};
static_assert(keys_cover_the_record<AgentSettings>(), "each member of AgentSettings is read and written by one row");

template <>
struct Schema<AgentsSection> {
    static constexpr std::string_view name = "AgentsSection";
    static constexpr std::size_t not_keys = 0;
    // Each fill runs after reading, and only for an agent whose table is missing. It is stored as
    // a plain function pointer, so its lambda can capture nothing, and the PATH is searched when
    // it is called, not when this constexpr array is built. `copilot` and `llama` have fills of
    // their own because their program is not named after the agent: the first runs `gh copilot`.
    static constexpr std::array fields{
        key<&AgentsSection::claude>("claude", "table", "looked up on the PATH", "See `[agents.<kind>]`.")
            .when_absent([](AgentsSection& a) { a.claude = looked_up("claude"); }),
        key<&AgentsSection::codex>("codex", "table", "looked up on the PATH", "See `[agents.<kind>]`.")
            .when_absent([](AgentsSection& a) { a.codex = looked_up("codex"); }),
        key<&AgentsSection::opencode>("opencode", "table", "looked up on the PATH", "See `[agents.<kind>]`.")
            .when_absent([](AgentsSection& a) { a.opencode = looked_up("opencode"); }),
        key<&AgentsSection::copilot>("copilot", "table", "`gh copilot`", "See `[agents.<kind>]`.")
            .when_absent([](AgentsSection& a) { a.copilot = default_copilot_agent(); }),
        key<&AgentsSection::llama>("llama", "table", "`ollama run llama3`", "See `[agents.<kind>]`.")
            .when_absent([](AgentsSection& a) { a.llama = default_llama_agent(); }),
    };
};
static_assert(keys_cover_the_record<AgentsSection>(), "each member of AgentsSection is read and written by one row");

// ModelsSection keeps lists of these in `extra`, one list per provider. Only `id` must be given,
// so an entry may leave out its label, tier and context window.
template <>
struct Schema<ModelOverride> {
    static constexpr std::string_view name = "ModelOverride";
    static constexpr std::size_t not_keys = 0;
    static constexpr std::array fields{
        key<&ModelOverride::id>("id", "string", "required", "The model's id.").must_be_given(),
        key<&ModelOverride::label>("label", "string", "", "Its name in lists."),
        key<&ModelOverride::tier>("tier", "string", "", "Its tier."),
        key<&ModelOverride::context_window>("context_window", "integer", "", "Its context window, in tokens."),
    };
};
static_assert(keys_cover_the_record<ModelOverride>(), "each member of ModelOverride is read and written by one row");

// The `models` row of DaemonConfig marks the whole section for a restart, which is why
// `refresh_hours` and the others carry no mark of their own.
template <>
struct Schema<ModelsSection> {
    static constexpr std::string_view name = "ModelsSection";
    static constexpr std::size_t not_keys = 0;
    static constexpr std::array fields{
        key<&ModelsSection::refresh_hours>("refresh_hours", "integer", "6",
                                           "Hours between refreshes of the model lists."),
        key<&ModelsSection::openrouter>("openrouter", "boolean", "true", "List OpenRouter's models."),
        key<&ModelsSection::extra>("extra", "table of lists of tables", "",
                                   "Models added per provider; see `[[models.extra.<provider>]]`."),
    };
};
static_assert(keys_cover_the_record<ModelsSection>(), "each member of ModelsSection is read and written by one row");

// A row does not say that its value is a secret. `holds_secret` in config_file.cpp names such
// members one by one, `api_key` among them, and chooses the warning for a file open to other
// accounts; a new secret key has to be added there as well.
template <>
struct Schema<OpenRouterSection> {
    static constexpr std::string_view name = "OpenRouterSection";
    static constexpr std::size_t not_keys = 0;
    static constexpr std::array fields{
        key<&OpenRouterSection::api_key>("api_key", "string", "", "The OpenRouter API key."),
    };
};
static_assert(keys_cover_the_record<OpenRouterSection>(),
              "each member of OpenRouterSection is read and written by one row");

template <>
struct Schema<AgentDetectionPattern> {
    static constexpr std::string_view name = "AgentDetectionPattern";
    static constexpr std::size_t not_keys = 0;
    // Both keys are required, since an entry without its name or its expression could not tie a
    // title to an agent.
    static constexpr std::array fields{
        key<&AgentDetectionPattern::name>("name", "string", "required", "The agent it recognises.").must_be_given(),
        key<&AgentDetectionPattern::working_title_regex>("working_title_regex", "string", "required",
                                                         "A title that matches says the agent is working.")
            .must_be_given(),
    };
};
static_assert(keys_cover_the_record<AgentDetectionPattern>(),
              "each member of AgentDetectionPattern is read and written by one row");

template <>
struct Schema<NotificationsSection> {
    static constexpr std::string_view name = "NotificationsSection";
    static constexpr std::size_t not_keys = 0;
    // The only key is a list of records, and their keys come from the AgentDetectionPattern schema
    // above; a new setting for a single agent belongs there, not here.
    static constexpr std::array fields{
        key<&NotificationsSection::agent_detection>("agent_detection", "list of tables", "Claude's and Codex's",
                                                    "How an agent's working state is read from its terminal title; see "
                                                    "`[[notifications.agent_detection]]`."),
    };
};
static_assert(keys_cover_the_record<NotificationsSection>(),
              "each member of NotificationsSection is read and written by one row");

template <>
struct Schema<NotesSection> {
    static constexpr std::string_view name = "NotesSection";
    static constexpr std::size_t not_keys = 0;
    // The two times use different units: `sync_interval_secs` counts seconds and `updated_at`
    // milliseconds, so one minute is 60 in the first and 60000 in the second.
    static constexpr std::array fields{
        key<&NotesSection::enabled>("enabled", "boolean", "false", "Sync the notes vault with the bucket."),
        key<&NotesSection::local_dir>("local_dir", "string", "", "The vault's folder."),
        key<&NotesSection::user>("user", "string", "", "The account the vault belongs to."),
        key<&NotesSection::bucket>("bucket", "string", "", "The S3 bucket."),
        key<&NotesSection::endpoint>("endpoint", "string", "", "The S3 endpoint URL."),
        key<&NotesSection::region>("region", "string", "", "The bucket's region."),
        key<&NotesSection::access_key>("access_key", "string", "", "The S3 access key."),
        key<&NotesSection::secret_key>("secret_key", "string", "", "The S3 secret key."),
        key<&NotesSection::sync_interval_secs>("sync_interval_secs", "integer", "300", "Seconds between syncs."),
        key<&NotesSection::updated_at>("updated_at", "integer", "0",
                                       "When the settings last changed (Unix milliseconds); written by the daemon."),
    };
};
static_assert(keys_cover_the_record<NotesSection>(), "each member of NotesSection is read and written by one row");

template <>
struct Schema<NodeCommand> {
    static constexpr std::string_view name = "NodeCommand";
    static constexpr std::size_t not_keys = 0;
    // `enabled` may be left out and is then true, so an entry with just a name and a program is
    // offered to clients. Loading and reloading also run each entry through `prune_stale_commands`
    // and drop those it rejects.
    static constexpr std::array fields{
        key<&NodeCommand::name>("name", "string", "required", "The command's name in clients.").must_be_given(),
        key<&NodeCommand::program>("program", "string", "required", "The program it starts.").must_be_given(),
        key<&NodeCommand::args>("args", "list of strings", "", "Its arguments."),
        key<&NodeCommand::enabled>("enabled", "boolean", "true", "Offered to clients."),
    };
};
static_assert(keys_cover_the_record<NodeCommand>(), "each member of NodeCommand is read and written by one row");

template <>
struct Schema<DaemonConfig> {
    static constexpr std::string_view name = "DaemonConfig";
    // The two members without a row are `unknown_keys` and `cluster_mode`. Both are facts about
    // the file that was read, the second being whether it had a `[cluster]` section, so writing
    // them back as keys would make no sense.
    static constexpr std::size_t not_keys = 2;
    // Sections appear as rows of type table, and their own keys come from their schemas. A restart
    // mark on such a row covers the section (`models`, `tunnel`); without one, the marks inside
    // the section decide (`cluster`). Keys shown as generated have no fill, so a missing `token`
    // stays unset: a load then creates it, and a reload refuses the file. The older names
    // `claude_extra_args` and `adoption_secret` are aliases and need no member of their own.
    static constexpr std::array fields{
        key<&DaemonConfig::bind>("bind", "string", "\"0.0.0.0\"", "Address the client port listens on.").restart(),
        key<&DaemonConfig::port>("port", "integer (0-65535)", "9178", "The client port (HTTP and WebSocket).")
            .restart(),
        key<&DaemonConfig::token>("token", "string", "generated",
                                  "The token clients authenticate with; written at the first start.")
            .restart(),
        key<&DaemonConfig::display_name>("display_name", "string", "", "The node's name as clients and peers show it."),
        key<&DaemonConfig::claude_bin>(
            "claude_bin", "string", "`claude` on the PATH",
            "Older name of `agents.claude.bin`, read when the file leaves that one at its default.")
            .when_absent([](DaemonConfig& c) { c.claude_bin = default_claude_bin(); }),
        key<&DaemonConfig::default_working_dir>("default_working_dir", "string", "",
                                                "Working directory of a session that names none."),
        key<&DaemonConfig::arguments>(
            "arguments", "list of strings", "",
            "Older name of `agents.claude.args` (also read as `claude_extra_args`), read when that one is empty.")
            .also_read_as("claude_extra_args"),
        key<&DaemonConfig::user_secret>(
            "user_secret", "string", "",
            "The secret that gives a client adoption mode (also read as `adoption_secret`).")
            .also_read_as("adoption_secret"),
        key<&DaemonConfig::cluster>("cluster", "table", "", "See `[cluster]`."),
        key<&DaemonConfig::notifications>("notifications", "table", "", "See `[notifications]`."),
        key<&DaemonConfig::update>("update", "table", "", "See `[update]`."),
        key<&DaemonConfig::output_keep_rows>("output_keep_rows", "integer", "50000",
                                             "Rows of stored session output kept per session.")
            .restart(),
        key<&DaemonConfig::output_max_age_days>("output_max_age_days", "integer", "30",
                                                "Days stored session output is kept.")
            .restart(),
        key<&DaemonConfig::default_pty_shell>("default_pty_shell", "string", "the account's shell",
                                              "Program of a terminal session that names none."),
        key<&DaemonConfig::tls_cert>("tls_cert", "string", "",
                                     "PEM certificate of the client port; with `tls_key`, it serves wss://.")
            .restart(),
        key<&DaemonConfig::tls_key>("tls_key", "string", "", "PEM private key of `tls_cert`.").restart(),
        key<&DaemonConfig::drain_timeout_secs>("drain_timeout_secs", "integer", "10",
                                               "Seconds a stop waits for the cluster's replication to drain.")
            .restart(),
        key<&DaemonConfig::audit_log_path>("audit_log_path", "string", "",
                                           "File the audit log appends its JSON lines to; none when unset.")
            .restart(),
        key<&DaemonConfig::commands>("commands", "list of tables", "the shells found", "See `[[commands]]`."),
        key<&DaemonConfig::claude_command_seeded>("claude_command_seeded", "boolean", "false",
                                                  "Written by the daemon once it has offered the Claude command in "
                                                  "`commands`; set to false, the next start or "
                                                  "reload offers it again (when `commands` lacks it) and sets it back.")
            .reload_text("offers the command again"),
        key<&DaemonConfig::env>("env", "table of strings", "",
                                "Variables every new session and agent turn starts with."),
        key<&DaemonConfig::agents>("agents", "table", "", "See `[agents.<kind>]`."),
        key<&DaemonConfig::openrouter>("openrouter", "table", "", "See `[openrouter]`."),
        key<&DaemonConfig::models>("models", "table", "", "See `[models]`.").restart(),
        key<&DaemonConfig::log_filter>(
            "log_filter", "string", "",
            "Log filter (`info`, `velk_daemon::session=debug`, …) unless `SPDLOG_LEVEL` is set."),
        key<&DaemonConfig::default_session_user>("default_session_user", "string", "",
                                                 "OS account sessions run as when a request names none."),
        key<&DaemonConfig::trusted_dirs>("trusted_dirs", "list of strings", "",
                                         "Folders whose agents start without asking for trust."),
        key<&DaemonConfig::notes>("notes", "table", "", "See `[notes]`."),
        key<&DaemonConfig::persistent_sessions>("persistent_sessions", "boolean", "false",
                                                "Stored and written back; this version acts on it nowhere."),
        key<&DaemonConfig::keyboard_shortcuts>("keyboard_shortcuts", "table of strings", "",
                                               "Client keyboard shortcuts, handed to clients as they are."),
        key<&DaemonConfig::ssh_secret_key>("ssh_secret_key", "string", "generated",
                                           "The node's SSH secret key; written at the first start."),
        key<&DaemonConfig::ssh_secret_key_owner>("ssh_secret_key_owner", "UUID", "",
                                                 "The node that made `ssh_secret_key`."),
        key<&DaemonConfig::tunnel>("tunnel", "table", "", "See `[tunnel]`.").restart(),
    };
};
// 33 rows and the 2 members without one make 35, which must equal the member count of
// DaemonConfig. A new runtime-only member therefore needs `not_keys` raised, and a new setting
// needs a row.
static_assert(keys_cover_the_record<DaemonConfig>(), "each member of DaemonConfig is read and written by one row");

namespace {

// Builds the reference entry of one record from its rows, so the documented keys follow the schema
// without a second list.
template <typename R>
Table docs_table(std::string_view path, std::string_view header, std::string_view about) {
    Table t{path, header, about, {}};
    // Only the Key part of a row is copied, in row order. The alias and the required flag belong
    // to Field and do not come along, which is why the row texts say `required` and spell out the
    // older names themselves.
    for (const auto& f : Schema<R>::fields) t.keys.push_back(f.key);
    return t;
}

// Built at the first call and unchanged afterwards; the language makes that first construction
// safe across threads. References and spans into it stay valid while the program runs, which
// `tables` and `table` rely on.
const std::vector<Table>& all_tables() {
    // A path ending in `[]` stands for one entry of a list, and `<kind>` or `<provider>` for a
    // name chosen in the file. The build check does not look at this list, so a new record needs
    // its line here to appear in the reference.
    static const std::vector<Table> tables{
        docs_table<DaemonConfig>("", "", "The top level of the file."),
        docs_table<ClusterSection>("cluster", "[cluster]", "This node as a cluster member."),
        docs_table<PeerEntry>("cluster.peer_nodes[]", "[[cluster.peer_nodes]]", "One known member."),
        docs_table<TunnelSection>("tunnel", "[tunnel]", "The relay tunnel."),
        docs_table<UpdateSection>("update", "[update]", "Self-update."),
        docs_table<AgentsSection>("agents", "[agents]", "The agent programs, one table each."),
        docs_table<AgentSettings>("agents.<kind>", "[agents.claude], [agents.codex], …", "One agent program."),
        docs_table<ModelsSection>("models", "[models]", "The model lists."),
        docs_table<ModelOverride>("models.extra.<provider>[]", "[[models.extra.<provider>]]",
                                  "One model added to a provider's list."),
        docs_table<OpenRouterSection>("openrouter", "[openrouter]", "OpenRouter."),
        docs_table<NotificationsSection>("notifications", "[notifications]", "Agent state notifications."),
        docs_table<AgentDetectionPattern>("notifications.agent_detection[]", "[[notifications.agent_detection]]",
                                          "One agent's working title."),
        docs_table<NotesSection>("notes", "[notes]", "The notes vault and its S3 sync."),
        docs_table<NodeCommand>("commands[]", "[[commands]]", "One command clients can start as a session."),
    };
    return tables;
}

}  // namespace

// The span points into the static list, so callers may keep it without copying.
std::span<const Table> tables() { return all_tables(); }

// The path is compared as plain text, with its placeholders: `cluster.peer_nodes[]` finds its
// table, `cluster.peer_nodes` throws, and an empty path gives the top level.
const Table& table(std::string_view path) {
    for (const auto& t : all_tables())
        if (t.path == path) return t;
    // Returning a reference leaves no way to say that nothing was found, so an unknown path is an
    // error.
    throw Error("no configuration table " + std::string(path));
}

// The restart keys of the whole file, collected once by walking the rows from the root. They
// depend on the schemas alone and not on any loaded configuration, so one list serves every
// comparison.
const std::vector<RestartKey>& restart_keys() {
    static const std::vector<RestartKey> keys = [] {
        std::vector<RestartKey> out;
        // The walk starts with an empty path and a function that reaches the root record, which
        // exists in every configuration. For a section the function may return null, where a
        // configuration lacks it. The pointer leads into the configuration passed in and is good
        // only as long as that one lives.
        restart_rules<DaemonConfig>(
            "", [](const DaemonConfig& c) { return &c; }, out);
        return out;
    }();
    return keys;
}

// The older name under which a top-level key is also read: `arguments` gives `claude_extra_args`,
// while `port` gives nothing. It works in one direction, so asking for `claude_extra_args` itself
// gives nothing too.
std::optional<std::string_view> alias_of(std::string_view key) {
    // Only the top level is searched, as no other record has a row with an alias. An alias added
    // to a section's row would not be found here.
    for (const auto& f : Schema<DaemonConfig>::fields)
        if (f.key.name == key && !f.alias.empty()) return f.alias;
    return std::nullopt;
}

// Evens out two configurations before they are compared. When only one has an optional section,
// the other gets it at its defaults, so the comparison names the keys that differ and not the
// whole section. Either argument may be changed, so pass copies if the absence of a section still
// matters afterwards.
void pair_section_defaults(DaemonConfig& a, DaemonConfig& b) {
    for (const auto& f : Schema<DaemonConfig>::fields)
        if (f.pair_defaults) f.pair_defaults(a, b);
}

// Reads the parsed file by the rows above. Generating secrets and other repairs are not part of
// it: `load_config` does them afterwards, which lets a reload still see that a secret is missing.
DaemonConfig read_daemon_config(const toml::table& root) { return read_record<DaemonConfig>(root); }

}  // namespace velk::config_keys

namespace velk {

// The same rows in the writing direction. Saving compares such tables, for what was last read or
// written, what the file holds now and what is wanted, so a member whose row writes nothing does
// not show up there as a change.
toml_write::Table daemon_config_table(const DaemonConfig& config) { return config_keys::write_record(config); }

}  // namespace velk
