// Loading (with creation and repairs) and saving config.toml.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "daemon/config/config_file_records.hpp"
#include "daemon/config/config_log.hpp"
#include "daemon/config/config_paths.hpp"
#include "daemon/config/config_text_edit.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/effective_settings.hpp"
#include "daemon/config/installation_trust.hpp"
#include "daemon/config/own_changes.hpp"
#include "daemon/config/program_lookup.hpp"
#include "daemon/config/service_environment.hpp"
#include "daemon/config/text_file.hpp"
#include "daemon/config/toml_reader.hpp"
#include "daemon/config/unknown_keys.hpp"
#include "daemon/core/logging.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/hex.hpp"
#include "util/private_dirs.hpp"
#include "util/private_files.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace {

std::string generate_hex_secret() { return random_hex_secret(32); }

std::string generate_tunnel_secret_key() {
    if (::sodium_init() < 0) throw Error("failed to initialise libsodium");
    unsigned char key[32];
    ::randombytes_buf(key, sizeof key);
    std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
    ::sodium_memzero(key, sizeof key);
    return text;
}

std::string read_config_text(const fs::path& path) {
    return with_context("reading config from " + path.string(), [&] { return read_utf8_file(path); });
}

fs::path temp_path_for(const fs::path& target) {
    fs::path temp = target;
    temp.replace_extension("toml.tmp");
    return temp;
}

bool has_peer_addresses(const ClusterSection& cluster) {
    if (!cluster.peers.empty()) return true;
    for (const auto& node : cluster.peer_nodes) {
        if (!node.addresses.empty()) return true;
    }
    return false;
}

// An emptied file is not a new installation: making one of it would hand out new secrets.
DaemonConfig read_config_file(const fs::path& path) {
    std::string text = read_config_text(path);
    if (is_blank(text))
        throw Error("config file " + path.string() +
                    " is empty - restore it, or remove it to create a new installation");
    return with_context("parsing " + path.string(), [&] { return deserialize_daemon_config(text); });
}

// The first secret of an installation that `config` lacks (a blank one counts as lacking).
std::optional<std::string> missing_secret(const DaemonConfig& config) {
    if (!config.token || is_blank(*config.token)) return "`token`";
    if (!config.ssh_secret_key || is_blank(*config.ssh_secret_key)) return "`ssh_secret_key`";
    if (!config.cluster || !config.cluster->node_id) return "`node_id` in [cluster]";
    if (is_blank(config.cluster->cluster_token)) return "`cluster_token` in [cluster]";
    return std::nullopt;
}

// Whether the file already held what another account must not read.
bool holds_secret(const DaemonConfig& c) {
    auto set = [](const std::optional<std::string>& s) { return s && !is_blank(*s); };
    return set(c.token) || set(c.ssh_secret_key) || set(c.user_secret) ||
           (c.cluster && !is_blank(c.cluster->cluster_token)) || (c.tunnel && set(c.tunnel->secret_key)) ||
           (c.openrouter && set(c.openrouter->api_key)) ||
           (c.notes && (set(c.notes->access_key) || set(c.notes->secret_key))) || (c.update && set(c.update->token));
}

// config.toml, and what the daemon keeps of it beside it, readable by its owner alone: a file an
// operator wrote with the usual umask is tightened at the start (and at a reload) with a warning
// that says what it was, rather than refused, so that the daemon writes its secrets only into a
// private file.
void keep_private(const fs::path& path, bool held_secrets) {
    std::error_code ec;
    fs::path target = fs::canonical(path, ec);
    if (ec) target = path;
    fs::path kept = target;
    kept += ".bak";
    for (const fs::path& file : {target, kept, temp_path_for(target)}) {
        try {
            const auto was = make_file_private(file);
            if (!was) continue;
            const bool before_secrets = file == target && !held_secrets;
            config_log::warn(
                before_secrets ? "config file was open to other accounts - made private to its owner before "
                                 "the daemon writes its secrets into it"
                               : "config file holding secrets was open to other accounts - made private to its "
                                 "owner; change the secrets if another account may have read them",
                {{"path", file.string()}, {"old_mode", mode_text(*was)}, {"mode", mode_text(*was & 07700)}});
        } catch (const std::system_error& e) {
            config_log::warn("config file is open to other accounts and could not be made private",
                             {{"path", file.string()}, {"error", e.what()}});
        }
    }
}

// The file read, and made private to its owner whether it reads or not.
DaemonConfig read_private_config(const fs::path& path) {
    refuse_others_config_file(path);
    DaemonConfig config;
    try {
        config = read_config_file(path);
    } catch (const std::exception&) {
        keep_private(path, true);
        throw;
    }
    keep_private(path, holds_secret(config));
    return config;
}

DaemonConfig create_config(ConfigFileRecords& records, const fs::path& path) {
    config_log::warn("config file not found, creating with defaults", {{"path", path.string()}});
    std::string token = generate_hex_secret();
    std::string ssh_secret_key = generate_hex_secret();
    Uuid node_id = Uuid::new_v4();
    std::string cluster_token = generate_hex_secret();

    DaemonConfig config = default_daemon_config();
    config.token = std::move(token);
    config.ssh_secret_key = std::move(ssh_secret_key);
    ClusterSection cluster;
    cluster.node_id = node_id;
    cluster.cluster_token = std::move(cluster_token);
    config.cluster = std::move(cluster);
    config.tunnel = TunnelSection{};
    config.commands = detect_shell_commands();
    config.claude_command_seeded = true;
    save_config(records, config, path);
    apply_service_user_environment(config, path);
    return config;
}

void repair(DaemonConfig& config, bool cluster_in_file, bool& changed, bool& must_save) {
    // R1 auth token; an empty token is a value and stays.
    if (!config.token) {
        config_log::info("auth token missing, auto-generating");
        config.token = generate_hex_secret();
        changed = true;
    }
    // R2 SSH secret key.
    if (!config.ssh_secret_key) {
        config.ssh_secret_key = generate_hex_secret();
        changed = true;
    }
    // R3 tunnel.
    if (!config.tunnel) {
        config.tunnel = TunnelSection{};
        changed = true;
    } else if (config.tunnel->enabled && !config.tunnel->secret_key) {
        config_log::info("tunnel secret key missing, auto-generating");
        config.tunnel->secret_key = generate_tunnel_secret_key();
        changed = true;
    }
    // R4 cluster node id.
    if (!config.cluster) config.cluster = ClusterSection{};
    if (!config.cluster->node_id) {
        config_log::info("cluster node_id missing, auto-generating");
        config.cluster->node_id = Uuid::new_v4();
        changed = true;
    }
    // R5 cluster token; empty (or blank) counts as missing here.
    if (is_blank(config.cluster->cluster_token)) {
        config_log::info("cluster token missing, auto-generating");
        config.cluster->cluster_token = generate_hex_secret();
        changed = true;
    }
    // R6 the single advertise address moves into the list.
    if (config.cluster->advertise_address && config.cluster->advertise_addresses.empty()) {
        config.cluster->advertise_addresses = {*config.cluster->advertise_address};
        changed = true;
    }
    // R7 loopback bind. Every file gets a [cluster] section on its first load, so only a
    // daemon that actually has peers is widened; a loopback-only client API stays private.
    if (cluster_in_file && has_peer_addresses(*config.cluster) &&
        (config.bind == "127.0.0.1" || config.bind == "localhost")) {
        config_log::warn("loopback bind detected in cluster mode - migrating to 0.0.0.0 so peer server is reachable",
                         {{"old_bind", config.bind}});
        config.bind = "0.0.0.0";
        changed = true;
    }
    // R8 commands.
    if (config.commands.empty()) {
        config_log::info("commands list empty, applying platform defaults");
        config.commands = detect_shell_commands();
        must_save = true;
    } else {
        std::vector<NodeCommand> kept;
        kept.reserve(config.commands.size());
        for (auto& command : config.commands) {
            if (prune_stale_commands(command)) kept.push_back(std::move(command));
        }
        if (kept.size() != config.commands.size()) must_save = true;
        config.commands = std::move(kept);
    }
    // R9 the Claude command, offered once per file.
    if (!config.claude_command_seeded) {
        if (!has_claude_command(config.commands)) {
            if (auto entry = resolve_claude_bin(effective_agents(config).claude.bin)) {
                config_log::info("seeding Claude agent command", {{"program", entry->program}});
                config.commands.push_back(std::move(*entry));
            }
        }
        config.claude_command_seeded = true;
        must_save = true;
    }
}

fs::path record_key(const fs::path& path) {
    std::error_code ec;
    fs::path key = fs::canonical(path, ec);
    return ec ? fs::absolute(path, ec) : key;
}

struct NotParsing : Error {
    using Error::Error;
};

struct FileText {
    std::string text;
    bool in_place = true;
};

// The file's text with the change from `base` (what the daemon last read or wrote; the file
// itself when it has none) to `next` written into it. A file that does not read is left as
// it is: whatever the daemon wrote into a half-made edit could land inside it.
FileText written_text(const std::string& previous, const fs::path& target, const DaemonConfig* base,
                      const DaemonConfig& next) {
    toml::table root;
    DaemonConfig doc;
    try {
        root = toml_read::parse_document(previous);
        doc = deserialize_daemon_config(previous);
    } catch (const std::exception& e) {
        config_log::warn("config.toml does not parse - a settings change is not written, to keep the file as it is",
                         {{"path", target.string()}, {"error", e.what()}});
        throw NotParsing("config file " + target.string() +
                         " does not parse, so the change was not written (the file is kept as it is): " + e.what());
    }
    const toml_write::Table doc_table = daemon_config_table(doc);
    const toml_write::Table base_table = base ? daemon_config_table(*base) : doc_table;
    const toml_write::Table next_table = daemon_config_table(next);
    try {
        std::string text = edit_config_text(previous, root, base_table, doc_table, next_table);
        DaemonConfig reread = deserialize_daemon_config(text);
        if (same_content(daemon_config_table(reread), merged_table(base_table, doc_table, next_table)) &&
            same_unknown_values(root, doc.unknown_keys, toml_read::parse_document(text), reread.unknown_keys))
            return {std::move(text), true};
    } catch (const std::exception& e) {
        config_log::debug("config.toml cannot be changed in place", {{"error", e.what()}});
    }
    std::string whole = serialize_daemon_config(next);
    return {ends_lines_with_crlf(previous) ? with_crlf(whole) : std::move(whole), false};
}

// `text` in place of `target`, through a file with no name until it takes the target's (a crash
// leaves nothing beside it), with `mode` and the owner of what it replaces (kept only by root:
// anyone else writes it as its own).
void write_replacing(const fs::path& target, const std::string& text, mode_t mode, const struct stat* owner) {
    std::optional<FileReplacement> next;
    try {
        next.emplace(target, mode, ".tmp");
        // Only root may give a file away; anyone else writes it as the daemon's own.
        if (owner && (owner->st_uid != ::geteuid() || owner->st_gid != ::getegid()))
            (void)::fchown(next->fd(), owner->st_uid, owner->st_gid);
        next->write(text);
    } catch (const std::system_error& e) {
        throw Error("failed to write temp config for " + target.string() + ": " + e.code().message());
    }
    try {
        next->put_in_place(true);
    } catch (const std::system_error& e) {
        throw Error("failed to rename temp config to " + target.string() + ": " + e.code().message());
    }
}

}  // namespace

void ConfigFileRecords::remember(const fs::path& path, const DaemonConfig& config) {
    fs::path key = record_key(path);
    std::lock_guard lock(mutex_);
    files_[std::move(key)] = config;
}

std::optional<DaemonConfig> ConfigFileRecords::last(const fs::path& path) const {
    const fs::path key = record_key(path);
    std::lock_guard lock(mutex_);
    auto it = files_.find(key);
    if (it == files_.end()) return std::nullopt;
    return it->second;
}

void ConfigFileRecords::add_own_changes(const fs::path& path, const OwnChanges& changes) {
    const fs::path key = record_key(path);
    std::lock_guard lock(mutex_);
    auto& held = own_changes_[key];
    for (const auto& [name, change] : changes) {
        auto it = held.find(name);
        if (it == held.end()) {
            held.emplace(name, change);
            continue;
        }
        it->second.after = change.after;
        if (it->second.after == it->second.before) held.erase(it);
    }
}

OwnChanges ConfigFileRecords::own_changes(const fs::path& path) const {
    const fs::path key = record_key(path);
    std::lock_guard lock(mutex_);
    auto it = own_changes_.find(key);
    return it == own_changes_.end() ? OwnChanges{} : it->second;
}

void ConfigFileRecords::forget_own_changes(const fs::path& path, const std::vector<KeyPath>& keys) {
    const fs::path key = record_key(path);
    std::lock_guard lock(mutex_);
    auto it = own_changes_.find(key);
    if (it == own_changes_.end()) return;
    for (const auto& name : keys) it->second.erase(name);
}

std::optional<std::string> configured_log_filter() {
    try {
        return configured_log_filter(config_path());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> configured_log_filter(const fs::path& path) {
    try {
        auto filter = read_log_filter_probe(read_config_text(path));
        if (filter && filter->find_first_not_of(" \t\n\r\f\v") != std::string::npos) return filter;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<std::string> log_filter_text(const std::optional<fs::path>& config_path) {
    if (const char* env = std::getenv(log::kFilterEnvVar)) return std::string(env);
    if (!config_path) return std::nullopt;
    return configured_log_filter(*config_path);
}

DaemonConfig load_config(ConfigFileRecords& records) { return load_config(records, config_path()); }

DaemonConfig load_config(ConfigFileRecords& records, const fs::path& path) {
    config_log::debug("resolving config file path", {{"path", path.string()}});
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) {
        refuse_others_config_file(path);
        return create_config(records, path);
    }

    config_log::info("loading config from file", {{"path", path.string()}});
    DaemonConfig config = read_private_config(path);
    records.remember(path, config);
    for (const auto& key : config.unknown_keys) config_log::warn(unknown_key_warning(key, path));

    bool cluster_in_file = config.cluster.has_value();
    config.cluster_mode = cluster_in_file;
    bool changed = false;
    bool must_save = false;
    repair(config, cluster_in_file, changed, must_save);
    if (changed || must_save) {
        config_log::info("config modified during load, saving changes");
        save_config(records, config, path);
    }
    apply_service_user_environment(config, path);
    return config;
}

DaemonConfig reload_config(ConfigFileRecords& records, const fs::path& path) {
    DaemonConfig config = read_private_config(path);
    if (auto missing = missing_secret(config))
        throw Error("config file has no " + *missing + " - secrets are generated only for a new installation");
    // A refused reload leaves the daemon where it was: its next save still writes only its own change.
    records.remember(path, config);
    bool changed = false;
    bool must_save = false;
    // A tunnel switched on in the file runs from the next start, which makes its key as any
    // start does: a reload makes no secret.
    const bool tunnel_keyless = config.tunnel && config.tunnel->enabled && !config.tunnel->secret_key;
    repair(config, true, changed, must_save);
    if (tunnel_keyless) config.tunnel->secret_key.reset();
    apply_service_user_environment(config, path);
    return config;
}

void save_config(ConfigFileRecords& records, const DaemonConfig& config) {
    save_config(records, config, config_path());
}

namespace {

void save_config_file(ConfigFileRecords& records, const DaemonConfig& config, const fs::path& path, bool own_change);

}  // namespace

void save_config(ConfigFileRecords& records, const DaemonConfig& config, const fs::path& path) {
    save_config_file(records, config, path, true);
}

std::vector<std::string> keep_own_changes(ConfigFileRecords& records, const fs::path& path, DaemonConfig& fresh) {
    const std::optional<DaemonConfig> read = records.last(path);  // as reload_config read it
    if (!read) return {};
    toml_write::Table file = daemon_config_table(*read);
    std::vector<KeyPath> undone, moved_on;
    for (const auto& [key, change] : records.own_changes(path)) {
        const auto now = value_at(file, key);
        if (now == change.after) continue;
        // Another value is an edit of the key's own: the saves' change is no longer the file's.
        (now == change.before ? undone : moved_on).push_back(key);
    }
    records.forget_own_changes(path, moved_on);
    if (undone.empty()) return {};
    const OwnChanges changes = records.own_changes(path);
    for (const auto& key : undone) set_value_at(file, key, changes.at(key).after);
    DaemonConfig kept = deserialize_daemon_config(toml_write::render(file));
    kept.unknown_keys = read->unknown_keys;
    // Put back once: saved again as it is, the file is taken.
    records.forget_own_changes(path, undone);
    save_config_file(records, kept, path, false);
    fresh = reload_config(records, path);
    std::vector<std::string> names;
    for (const auto& key : undone) names.push_back(key_path_text(key));
    return names;
}

namespace {

void save_config_file(ConfigFileRecords& records, const DaemonConfig& config, const fs::path& path, bool own_change) {
    std::error_code ec;
    fs::path target = fs::canonical(path, ec);
    if (ec) target = path;

    fs::path dir = target.parent_path();
    if (!dir.empty()) {
        std::error_code dir_ec;
        create_private_directories(dir, dir_ec);
        if (dir_ec) {
            throw Error::with_context("creating config dir " + dir.string(), std::system_error(dir_ec));
        }
    }

    std::optional<std::string> previous;
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    if (exists) previous = read_config_text(target);
    const std::optional<DaemonConfig> base = records.last(target);
    std::string text;
    std::optional<std::string> backup;
    try {
        if (previous && !is_blank(*previous)) {
            FileText written = written_text(*previous, target, base ? &*base : nullptr, config);
            text = std::move(written.text);
            if (!written.in_place) backup = std::move(*previous);
        } else {
            text = serialize_daemon_config(config);
        }
    } catch (const NotParsing&) {
        throw;
    } catch (const std::exception& e) {
        throw Error(std::string("failed to serialize config: ") + e.what());
    }
    // The file holds secrets: its owner keeps what it had, its group and others get nothing.
    const mode_t mode = exists ? private_file_mode(existing.st_mode) : 0600;
    if (backup) {
        fs::path kept = target;
        kept += ".bak";
        write_replacing(kept, *backup, mode, exists ? &existing : nullptr);
        config_log::warn("config.toml could not be changed in place - written whole, its previous text kept beside it",
                         {{"path", target.string()}, {"previous", kept.string()}});
    }
    write_replacing(target, text, mode, exists ? &existing : nullptr);
    if (own_change && base)
        records.add_own_changes(target, changed_keys(daemon_config_table(*base), daemon_config_table(config)));
    records.remember(target, config);
    config_log::debug("config saved", {{"path", target.string()}});
}

}  // namespace

}  // namespace velk
