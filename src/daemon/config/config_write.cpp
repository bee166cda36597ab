// Writing DaemonConfig as config.toml text, keys in record order, unset optionals left out.
#include "daemon/config/config_text_edit.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/toml_writer.hpp"
#include "daemon/config/unknown_keys.hpp"

namespace velk {
namespace {

using toml_write::Table;

void add_opt(Table& t, const char* key, const std::optional<std::string>& v) {
    if (v) t.add(key, *v);
}

Table write_peer_entry(const PeerEntry& p) {
    Table t;
    if (p.node_id) t.add("node_id", p.node_id->to_string());
    add_opt(t, "name", p.name);
    t.add("addresses", p.addresses);
    return t;
}

Table write_cluster(const ClusterSection& c) {
    Table t;
    if (c.node_id) t.add("node_id", c.node_id->to_string());
    t.add("peers", c.peers);
    t.add_int("peer_port", c.peer_port);
    t.add("cluster_token", c.cluster_token);
    t.add("advertise_addresses", c.advertise_addresses);
    add_opt(t, "display_name", c.display_name);
    if (c.plain_peer_links) t.add("plain_peer_links", true);
    std::vector<Table> peers;
    for (const auto& p : c.peer_nodes) peers.push_back(write_peer_entry(p));
    t.add("peer_nodes", std::move(peers));
    return t;
}

Table write_tunnel(const TunnelSection& s) {
    Table t;
    t.add("enabled", s.enabled);
    if (s.enabled_updated_at) t.add_int("enabled_updated_at", *s.enabled_updated_at);
    add_opt(t, "secret_key", s.secret_key);
    add_opt(t, "relay_url", s.relay_url);
    return t;
}

Table write_update(const UpdateSection& u) {
    Table t;
    // A section without the key reads as the default site, so a cleared URL is written empty.
    t.add("manifest_url", u.manifest_url.value_or(""));
    t.add("channel", update_channel_name(u.channel));
    add_opt(t, "token", u.token);
    t.add("auto_check", u.auto_check);
    t.add_u64("interval_secs", u.interval_secs);
    return t;
}

Table write_agent(const AgentSettings& a) {
    Table t;
    t.add("bin", a.bin);
    t.add("args", a.args);
    t.add("headless_args", a.headless_args);
    return t;
}

Table write_agents(const AgentsSection& a) {
    Table t;
    t.add("claude", write_agent(a.claude));
    t.add("codex", write_agent(a.codex));
    t.add("opencode", write_agent(a.opencode));
    t.add("copilot", write_agent(a.copilot));
    t.add("llama", write_agent(a.llama));
    return t;
}

Table write_models(const ModelsSection& m) {
    Table t;
    t.add_u64("refresh_hours", m.refresh_hours);
    t.add("openrouter", m.openrouter);
    Table extra;
    for (const auto& [key, list] : m.extra) {
        std::vector<Table> entries;
        for (const auto& o : list) {
            Table e;
            e.add("id", o.id);
            add_opt(e, "label", o.label);
            add_opt(e, "tier", o.tier);
            if (o.context_window) e.add_int("context_window", *o.context_window);
            entries.push_back(std::move(e));
        }
        extra.add(key, std::move(entries));
    }
    t.add("extra", std::move(extra));
    return t;
}

Table write_notifications(const NotificationsSection& n) {
    Table t;
    std::vector<Table> patterns;
    for (const auto& p : n.agent_detection) {
        Table e;
        e.add("name", p.name);
        e.add("working_title_regex", p.working_title_regex);
        patterns.push_back(std::move(e));
    }
    t.add("agent_detection", std::move(patterns));
    return t;
}

Table write_notes(const NotesSection& n) {
    Table t;
    t.add("enabled", n.enabled);
    add_opt(t, "local_dir", n.local_dir);
    add_opt(t, "user", n.user);
    add_opt(t, "bucket", n.bucket);
    add_opt(t, "endpoint", n.endpoint);
    add_opt(t, "region", n.region);
    add_opt(t, "access_key", n.access_key);
    add_opt(t, "secret_key", n.secret_key);
    t.add_u64("sync_interval_secs", n.sync_interval_secs);
    t.add_int("updated_at", n.updated_at);
    return t;
}

Table write_map(const std::map<std::string, std::string>& m) {
    Table t;
    for (const auto& [k, v] : m) t.add(k, v);
    return t;
}

}  // namespace

Table daemon_config_table(const DaemonConfig& c) {
    Table t;
    t.add("bind", c.bind);
    t.add_int("port", c.port);
    add_opt(t, "token", c.token);
    add_opt(t, "display_name", c.display_name);
    t.add("claude_bin", c.claude_bin);
    add_opt(t, "default_working_dir", c.default_working_dir);
    if (c.arguments) t.add("arguments", *c.arguments);
    add_opt(t, "user_secret", c.user_secret);
    if (c.cluster) t.add("cluster", write_cluster(*c.cluster));
    if (c.notifications) t.add("notifications", write_notifications(*c.notifications));
    if (c.update) t.add("update", write_update(*c.update));
    t.add_u64("output_keep_rows", c.output_keep_rows);
    t.add_int("output_max_age_days", c.output_max_age_days);
    add_opt(t, "default_pty_shell", c.default_pty_shell);
    add_opt(t, "tls_cert", c.tls_cert);
    add_opt(t, "tls_key", c.tls_key);
    t.add_u64("drain_timeout_secs", c.drain_timeout_secs);
    add_opt(t, "audit_log_path", c.audit_log_path);
    std::vector<Table> commands;
    for (const auto& cmd : c.commands) {
        Table e;
        e.add("name", cmd.name);
        e.add("program", cmd.program);
        e.add("args", cmd.args);
        e.add("enabled", cmd.enabled);
        commands.push_back(std::move(e));
    }
    t.add("commands", std::move(commands));
    t.add("claude_command_seeded", c.claude_command_seeded);
    t.add("env", write_map(c.env));
    if (c.agents) t.add("agents", write_agents(*c.agents));
    if (c.openrouter) {
        Table o;
        add_opt(o, "api_key", c.openrouter->api_key);
        t.add("openrouter", std::move(o));
    }
    if (c.models) t.add("models", write_models(*c.models));
    add_opt(t, "log_filter", c.log_filter);
    add_opt(t, "default_session_user", c.default_session_user);
    t.add("trusted_dirs", c.trusted_dirs);
    if (c.notes) t.add("notes", write_notes(*c.notes));
    t.add("persistent_sessions", c.persistent_sessions);
    t.add("keyboard_shortcuts", write_map(c.keyboard_shortcuts));
    add_opt(t, "ssh_secret_key", c.ssh_secret_key);
    if (c.ssh_secret_key_owner) t.add("ssh_secret_key_owner", c.ssh_secret_key_owner->to_string());
    if (c.tunnel) t.add("tunnel", write_tunnel(*c.tunnel));
    if (c.max_token_connections) t.add_u64("max_token_connections", *c.max_token_connections);
    return t;
}

std::string serialize_daemon_config(const DaemonConfig& c) {
    Table t = daemon_config_table(c);
    if (!c.unknown_keys.empty()) return render_with_unknown_keys(std::move(t), c.unknown_keys);
    return toml_write::render(t);
}

}  // namespace velk
