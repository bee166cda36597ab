// Reading config.toml into DaemonConfig and its sections.
#include <limits>

#include "daemon/config/config_keys.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/program_lookup.hpp"
#include "daemon/config/toml_reader.hpp"
#include "daemon/config/unknown_keys.hpp"

namespace velk {
namespace {

using namespace toml_read;
using Node = toml::node;

constexpr std::uint64_t kU16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64 = std::numeric_limits<std::int64_t>::max();  // the largest TOML integer

std::optional<std::string> opt_string(const Node& v) { return read_string(v); }

Uuid read_uuid(const Node& v) {
    if (auto s = v.as_string()) {
        try {
            return Uuid::parse(s->get());
        } catch (const std::exception& e) {
            fail(e.what(), &v);
        }
    }
    if (auto arr = v.as_array()) {
        if (arr->size() < 16) {
            fail("invalid length " + std::to_string(arr->size()) + ", expected a formatted UUID string", &v);
        }
        Uuid id;
        for (std::size_t i = 0; i < 16; ++i) {
            id.bytes[i] = static_cast<std::uint8_t>(read_unsigned(*arr->get(i), 255));
        }
        return id;
    }
    invalid_type(v, "a formatted UUID string");
}

UpdateChannel channel_from_name(const std::string& name, const Node& at) {
    if (name == "semi-stable") return UpdateChannel::semi_stable;
    if (name == "unstable") return UpdateChannel::unstable;
    fail("unknown variant `" + name + "`, expected `semi-stable` or `unstable`", &at);
}

UpdateChannel read_channel(const Node& v) {
    if (auto s = v.as_string()) return channel_from_name(s->get(), v);
    if (auto t = v.as_table()) {
        if (t->empty()) fail("wanted exactly 1 element, found 0 elements", &v);
        if (t->size() > 1) fail("wanted exactly 1 element, more than 1 element", &v);
        auto first = t->begin();
        const Node& inner = first->second;
        UpdateChannel channel = channel_from_name(std::string(first->first.str()), v);
        if (auto it = inner.as_table()) {
            if (!it->empty()) fail("expected empty table", &inner);
        } else if (auto ia = inner.as_array()) {
            if (!ia->empty()) fail("expected empty array", &inner);
        } else {
            fail("expected table, found " + describe(inner), &inner);
        }
        return channel;
    }
    fail("wanted string or table", &v);
}

template <typename T, typename Fn>
std::vector<T> read_record_list(const Node& v, Fn&& read_one) {
    auto arr = v.as_array();
    if (!arr) invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(arr->size());
    for (const auto& element : *arr) out.push_back(read_one(element));
    return out;
}

PeerEntry read_peer_entry(const Node& v) {
    PeerEntry p;
    RecordReader r("PeerEntry", config_keys::names("cluster.peer_nodes[]"));
    r.read(v, [&](std::size_t i, const Node& n) {
        switch (i) {
            case 0: p.node_id = read_uuid(n); break;
            case 1: p.name = read_string(n); break;
            case 2: p.addresses = read_string_list(n); break;
        }
    });
    return p;
}

ClusterSection read_cluster(const Node& v) {
    ClusterSection c;
    RecordReader r("ClusterSection", config_keys::names("cluster"));
    r.read(v, [&](std::size_t i, const Node& n) {
        switch (i) {
            case 0: c.node_id = read_uuid(n); break;
            case 1: c.peers = read_string_list(n); break;
            case 2: c.peer_port = static_cast<std::uint16_t>(read_unsigned(n, kU16)); break;
            case 3: c.cluster_token = read_string(n); break;
            case 4: c.advertise_address = read_string(n); break;
            case 5: c.advertise_addresses = read_string_list(n); break;
            case 6: c.display_name = read_string(n); break;
            case 7: c.peer_nodes = read_record_list<PeerEntry>(n, read_peer_entry); break;
            case 8: c.plain_peer_links = read_bool(n); break;
        }
    });
    return c;
}

TunnelSection read_tunnel(const Node& v) {
    TunnelSection t;
    RecordReader r("TunnelSection", config_keys::names("tunnel"));
    r.read(v, [&](std::size_t i, const Node& n) {
        switch (i) {
            case 0: t.enabled = read_bool(n); break;
            case 1: t.enabled_updated_at = read_i64(n); break;
            case 2: t.secret_key = read_string(n); break;
            case 3: t.relay_url = read_string(n); break;
        }
    });
    return t;
}

UpdateSection read_update(const Node& v) {
    UpdateSection u;
    RecordReader r("UpdateSection", config_keys::names("update"));
    r.read(v, [&](std::size_t i, const Node& n) {
        switch (i) {
            case 0: {
                // Empty is how a cleared URL is saved (an absent key means the default site).
                auto url = read_string(n);
                u.manifest_url = url.empty() ? std::nullopt : std::optional<std::string>(std::move(url));
                break;
            }
            case 1: u.channel = read_channel(n); break;
            case 2: u.token = read_string(n); break;
            case 3: u.auto_check = read_bool(n); break;
            case 4: u.interval_secs = read_unsigned(n, kU64); break;
        }
    });
    return u;
}

AgentSettings read_agent(const Node& v) {
    AgentSettings a;
    RecordReader r("AgentSettings", config_keys::names("agents.<kind>"));
    r.read(v, [&](std::size_t i, const Node& n) {
        switch (i) {
            case 0: a.bin = read_string(n); break;
            case 1: a.args = read_string_list(n); break;
            case 2: a.headless_args = read_string_list(n); break;
        }
    });
    r.require(0);
    return a;
}

AgentSettings looked_up(const char* program) {
    return AgentSettings{find_executable(program).value_or(program), {}, {}};
}

AgentsSection read_agents(const Node& v) {
    AgentsSection a;
    RecordReader r("AgentsSection", config_keys::names("agents"));
    AgentSettings* slots[] = {&a.claude, &a.codex, &a.opencode, &a.copilot, &a.llama};
    r.read(v, [&](std::size_t i, const Node& n) { *slots[i] = read_agent(n); });
    // Program lookups only for the agents the file leaves out, in this order.
    if (!r.seen(0)) a.claude = looked_up("claude");
    if (!r.seen(1)) a.codex = looked_up("codex");
    if (!r.seen(2)) a.opencode = looked_up("opencode");
    if (!r.seen(3)) a.copilot = default_copilot_agent();
    if (!r.seen(4)) a.llama = default_llama_agent();
    return a;
}

ModelOverride read_model_override(const Node& v) {
    ModelOverride m;
    RecordReader r("ModelOverride", config_keys::names("models.extra.<provider>[]"));
    r.read(v, [&](std::size_t i, const Node& n) {
        switch (i) {
            case 0: m.id = read_string(n); break;
            case 1: m.label = read_string(n); break;
            case 2: m.tier = read_string(n); break;
            case 3: m.context_window = static_cast<std::uint32_t>(read_unsigned(n, kU32)); break;
        }
    });
    r.require(0);
    return m;
}

std::map<std::string, std::vector<ModelOverride>> read_extra(const Node& v) {
    auto table = v.as_table();
    if (!table) invalid_type(v, "a map");
    std::map<std::string, std::vector<ModelOverride>> out;
    for (const auto& [key, node, region] : entries_in_file_order(*table)) {
        out.emplace(std::string(key),
                    at_key(key, *node, [&] { return read_record_list<ModelOverride>(*node, read_model_override); }));
    }
    return out;
}

ModelsSection read_models(const Node& v) {
    ModelsSection m;
    RecordReader r("ModelsSection", config_keys::names("models"));
    r.read(v, [&](std::size_t i, const Node& n) {
        switch (i) {
            case 0: m.refresh_hours = read_unsigned(n, kU64); break;
            case 1: m.openrouter = read_bool(n); break;
            case 2: m.extra = read_extra(n); break;
        }
    });
    return m;
}

OpenRouterSection read_openrouter(const Node& v) {
    OpenRouterSection o;
    RecordReader r("OpenRouterSection", config_keys::names("openrouter"));
    r.read(v, [&](std::size_t, const Node& n) { o.api_key = read_string(n); });
    return o;
}

AgentDetectionPattern read_detection_pattern(const Node& v) {
    AgentDetectionPattern p;
    RecordReader r("AgentDetectionPattern", config_keys::names("notifications.agent_detection[]"));
    r.read(v, [&](std::size_t i, const Node& n) { (i == 0 ? p.name : p.working_title_regex) = read_string(n); });
    r.require(0);
    r.require(1);
    return p;
}

NotificationsSection read_notifications(const Node& v) {
    NotificationsSection s;
    RecordReader r("NotificationsSection", config_keys::names("notifications"));
    r.read(v, [&](std::size_t, const Node& n) {
        s.agent_detection = read_record_list<AgentDetectionPattern>(n, read_detection_pattern);
    });
    return s;
}

NotesSection read_notes(const Node& v) {
    NotesSection s;
    RecordReader r("NotesSection", config_keys::names("notes"));
    std::optional<std::string>* texts[] = {nullptr,     &s.local_dir, &s.user,       &s.bucket,
                                           &s.endpoint, &s.region,    &s.access_key, &s.secret_key};
    r.read(v, [&](std::size_t i, const Node& n) {
        if (i == 0)
            s.enabled = read_bool(n);
        else if (i < 8)
            *texts[i] = read_string(n);
        else if (i == 8)
            s.sync_interval_secs = read_unsigned(n, kU64);
        else
            s.updated_at = read_i64(n);
    });
    return s;
}

NodeCommand read_node_command(const Node& v) {
    NodeCommand c;
    RecordReader r("NodeCommand", config_keys::names("commands[]"));
    r.read(v, [&](std::size_t i, const Node& n) {
        switch (i) {
            case 0: c.name = read_string(n); break;
            case 1: c.program = read_string(n); break;
            case 2: c.args = read_string_list(n); break;
            case 3: c.enabled = read_bool(n); break;
        }
    });
    r.require(0);
    r.require(1);
    return c;
}

enum RootKey : std::size_t {
    k_bind,
    k_port,
    k_token,
    k_display_name,
    k_claude_bin,
    k_default_working_dir,
    k_arguments,
    k_user_secret,
    k_cluster,
    k_notifications,
    k_update,
    k_output_keep_rows,
    k_output_max_age_days,
    k_default_pty_shell,
    k_tls_cert,
    k_tls_key,
    k_drain_timeout_secs,
    k_audit_log_path,
    k_commands,
    k_claude_command_seeded,
    k_env,
    k_agents,
    k_openrouter,
    k_models,
    k_log_filter,
    k_default_session_user,
    k_trusted_dirs,
    k_notes,
    k_persistent_sessions,
    k_keyboard_shortcuts,
    k_ssh_secret_key,
    k_ssh_secret_key_owner,
    k_tunnel,
    k_max_token_connections,
};

DaemonConfig read_root(const toml::table& root) {
    DaemonConfig c;
    RecordReader r("DaemonConfig", config_keys::names(""),
                   {{"claude_extra_args", k_arguments}, {"adoption_secret", k_user_secret}});
    r.read(root, [&](std::size_t i, const Node& n) {
        switch (static_cast<RootKey>(i)) {
            case k_bind: c.bind = read_string(n); break;
            case k_port: c.port = static_cast<std::uint16_t>(read_unsigned(n, kU16)); break;
            case k_token: c.token = opt_string(n); break;
            case k_display_name: c.display_name = opt_string(n); break;
            case k_claude_bin: c.claude_bin = read_string(n); break;
            case k_default_working_dir: c.default_working_dir = opt_string(n); break;
            case k_arguments: c.arguments = read_string_list(n); break;
            case k_user_secret: c.user_secret = opt_string(n); break;
            case k_cluster: c.cluster = read_cluster(n); break;
            case k_notifications: c.notifications = read_notifications(n); break;
            case k_update: c.update = read_update(n); break;
            case k_output_keep_rows: c.output_keep_rows = read_unsigned(n, kU64); break;
            case k_output_max_age_days:
                c.output_max_age_days = static_cast<std::uint32_t>(read_unsigned(n, kU32));
                break;
            case k_default_pty_shell: c.default_pty_shell = opt_string(n); break;
            case k_tls_cert: c.tls_cert = opt_string(n); break;
            case k_tls_key: c.tls_key = opt_string(n); break;
            case k_drain_timeout_secs: c.drain_timeout_secs = read_unsigned(n, kU64); break;
            case k_audit_log_path: c.audit_log_path = opt_string(n); break;
            case k_commands: c.commands = read_record_list<NodeCommand>(n, read_node_command); break;
            case k_claude_command_seeded: c.claude_command_seeded = read_bool(n); break;
            case k_env: c.env = read_string_map(n); break;
            case k_agents: c.agents = read_agents(n); break;
            case k_openrouter: c.openrouter = read_openrouter(n); break;
            case k_models: c.models = read_models(n); break;
            case k_log_filter: c.log_filter = opt_string(n); break;
            case k_default_session_user: c.default_session_user = opt_string(n); break;
            case k_trusted_dirs: c.trusted_dirs = read_string_list(n); break;
            case k_notes: c.notes = read_notes(n); break;
            case k_persistent_sessions: c.persistent_sessions = read_bool(n); break;
            case k_keyboard_shortcuts: c.keyboard_shortcuts = read_string_map(n); break;
            case k_ssh_secret_key: c.ssh_secret_key = opt_string(n); break;
            case k_ssh_secret_key_owner: c.ssh_secret_key_owner = read_uuid(n); break;
            case k_tunnel: c.tunnel = read_tunnel(n); break;
            case k_max_token_connections: c.max_token_connections = read_unsigned(n, kU64); break;
        }
    });
    // Only a missing claude_bin costs a program lookup.
    if (!r.seen(k_claude_bin)) c.claude_bin = default_claude_bin();
    return c;
}

}  // namespace

DaemonConfig deserialize_daemon_config(std::string_view text) {
    toml::table root = parse_document(text);
    SkippedKeys skipped;
    DaemonConfig config = rendered(text, [&] { return read_root(root); });
    config.unknown_keys = unknown_keys_of(root, text, skipped.keys);
    return config;
}

std::optional<std::string> read_log_filter_probe(std::string_view text) {
    toml::table root = parse_document(text);
    return rendered(text, [&]() -> std::optional<std::string> {
        std::optional<std::string> filter;
        RecordReader r("Probe", {"log_filter"});
        r.read(root, [&](std::size_t, const Node& n) { filter = read_string(n); });
        return filter;
    });
}

}  // namespace velk
