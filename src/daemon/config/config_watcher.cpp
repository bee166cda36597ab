#include "daemon/config/config_watcher.hpp"

#include <algorithm>
#include <mutex>

#include "daemon/config/config_file_records.hpp"
#include "daemon/config/config_log.hpp"
#include "daemon/config/reload_summary.hpp"
#include "daemon/config/unknown_keys.hpp"
#include "daemon/core/debounce.hpp"
#include "daemon/core/log_targets.hpp"
#include "platform/file_watcher.hpp"

namespace velk {
namespace fs = std::filesystem;

struct ConfigWatcher::Impl {
    fs::path path;
    std::shared_ptr<ConfigFileRecords> records;
    std::string watched_name;
    ConfigWatcherHooks hooks;
    std::mutex reload_mutex;
    bool stopped = false;  // under reload_mutex
    std::unique_ptr<Debounce> debounce;
    std::unique_ptr<platform::FileWatcher> watcher;

    void on_event(const platform::FileEvent& event) {
        if (event.kind == platform::FileEventKind::access) return;
        for (const auto& p : event.paths) {
            if (p.filename() == watched_name) {
                debounce->notify();
                return;
            }
        }
    }

    void reload(std::string_view why);
};

namespace {

std::string cluster_token_of(const DaemonConfig& c) { return c.cluster ? c.cluster->cluster_token : std::string(); }

}  // namespace

bool reload_waits_for_restart(std::string_view path) {
    const auto& keys = restart_keys();
    return std::any_of(keys.begin(), keys.end(), [&](const RestartKey& k) {
        const std::string_view name = k.name;
        return path == name || (path.size() > name.size() && path.starts_with(name) && path[name.size()] == '.');
    });
}

std::vector<std::string> peer_address_list(const DaemonConfig& config) {
    std::vector<std::string> out;
    if (!config.cluster) return out;
    out = config.cluster->peers;
    for (const auto& node : config.cluster->peer_nodes) {
        out.insert(out.end(), node.addresses.begin(), node.addresses.end());
    }
    return out;
}

std::set<boost::asio::ip::address> peer_whitelist_ips(const std::vector<std::string>& addresses) {
    std::set<boost::asio::ip::address> ips;
    for (const auto& address : addresses) {
        std::string_view host = address;
        if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
        while (!host.empty() && host.front() == '[') host.remove_prefix(1);
        while (!host.empty() && host.back() == ']') host.remove_suffix(1);
        boost::system::error_code ec;
        auto ip = boost::asio::ip::make_address(std::string(host), ec);
        if (!ec) ips.insert(ip);
    }
    return ips;
}

void ConfigWatcher::Impl::reload(std::string_view why) {
    std::lock_guard lock(reload_mutex);
    if (stopped) return;
    if (!why.empty()) config_log::info(why);
    // The daemon's own saves hold this from their change to their write.
    std::unique_lock<std::mutex> file_lock;
    if (hooks.lock_file) file_lock = hooks.lock_file();
    // Neither read nor written again once another account could change it.
    try {
        if (hooks.refuse_installation) hooks.refuse_installation();
    } catch (const std::exception& e) {
        config_log::warn("failed to reload config - keeping existing config", {{"error", e.what()}});
        return;
    }

    std::error_code ec;
    if (fs::status(path, ec).type() == fs::file_type::not_found) {
        // Regenerating would hand out new secrets; the running record is the one to keep.
        config_log::warn("config file deleted on disk - keeping existing config and saving it again",
                         {{"path", path.string()}});
        try {
            save_config(*records, hooks.current_config(), path);
        } catch (const std::exception& e) {
            config_log::warn("failed to save config", {{"error", e.what()}});
        }
        return;
    }

    DaemonConfig fresh;
    std::vector<std::string> kept;
    try {
        fresh = reload_config(*records, path);
        kept = keep_own_changes(*records, path, fresh);
    } catch (const std::exception& e) {
        config_log::warn("failed to reload config - keeping existing config", {{"error", e.what()}});
        return;
    }
    if (!kept.empty()) {
        std::string keys;
        for (const auto& key : kept) keys += (keys.empty() ? "" : ", ") + key;
        config_log::warn(
            "config.toml was saved from a copy older than changes made through the daemon - kept them and wrote them "
            "back (save the file again to undo them)",
            {{"keys", keys}});
    }
    DaemonConfig old = hooks.current_config();
    // Those that start-up or an earlier reload named already go unsaid.
    for (const auto& key : fresh.unknown_keys)
        if (std::find(old.unknown_keys.begin(), old.unknown_keys.end(), key) == old.unknown_keys.end())
            config_log::warn(unknown_key_warning(key, path));

    std::string old_token = cluster_token_of(old);
    std::string new_token = cluster_token_of(fresh);
    if (!new_token.empty() && new_token != old_token) {
        config_log::info("cluster_token changed - applying live update");
        if (hooks.set_cluster_token) hooks.set_cluster_token(new_token);
    }

    if (fresh.cluster) {
        std::vector<std::string> old_peers = peer_address_list(old);
        std::set<std::string> known(old_peers.begin(), old_peers.end());
        std::vector<std::string> new_peers = peer_address_list(fresh);
        for (const auto& peer : new_peers) {
            if (known.count(peer)) continue;
            config_log::info("new peer detected in config - spawning reconnect loop", {{"peer", peer}});
            if (hooks.start_reconnect_loop) hooks.start_reconnect_loop(peer);
        }
        if (hooks.set_auth_peer_whitelist) hooks.set_auth_peer_whitelist(peer_whitelist_ips(new_peers));
    }

    for (const auto& key : restart_keys()) {
        if (!key.changed(old, fresh)) continue;
        const std::string message =
            std::string("config change: `") + key.name + "` changed - restart required for this to take effect";
        // Only the address keys carry their values: the others may hold a secret or a whole table.
        if (key.name == std::string_view("port"))
            config_log::warn(message, {{"old", std::to_string(old.port)}, {"new", std::to_string(fresh.port)}});
        else if (key.name == std::string_view("bind"))
            config_log::warn(message, {{"old", old.bind}, {"new", fresh.bind}});
        else
            config_log::warn(message);
    }
    if (hooks.apply_settings) hooks.apply_settings(fresh);

    // At the default filter, as a start's lines are: which settings the file changed.
    const std::string applied = applied_keys_text(old, fresh);
    hooks.replace_config(std::move(fresh));
    log::info(log_target::lifecycle, "config hot-reload complete",
              {{"applied", applied.empty() ? std::string("nothing") : applied}});
}

ConfigWatcher::ConfigWatcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConfigWatcher::~ConfigWatcher() {
    impl_->watcher.reset();  // no more events
    impl_->debounce->stop();
    // A reload that already started finishes before the hooks go away; none starts after.
    std::lock_guard lock(impl_->reload_mutex);
    impl_->stopped = true;
}

void ConfigWatcher::reload(std::string_view why) { impl_->reload(why); }

std::unique_ptr<ConfigWatcher> ConfigWatcher::start(const fs::path& config_path,
                                                    std::shared_ptr<ConfigFileRecords> records,
                                                    boost::asio::any_io_executor executor, ConfigWatcherHooks hooks,
                                                    std::chrono::milliseconds quiet_window) {
    if (!config_path.has_relative_path()) {
        config_log::warn("config path has no parent directory - config watcher disabled",
                         {{"path", config_path.string()}});
        return nullptr;
    }
    fs::path dir = config_path.parent_path();
    if (dir.empty()) dir = ".";

    auto impl = std::make_shared<Impl>();
    impl->path = config_path;
    impl->records = std::move(records);
    impl->watched_name = config_path.has_filename() ? config_path.filename().string() : "config.toml";
    impl->hooks = std::move(hooks);
    Impl* raw = impl.get();  // the file watcher is owned by impl and stopped before it goes
    std::weak_ptr<Impl> weak = impl;
    impl->debounce = std::make_unique<Debounce>(executor, quiet_window, [weak] {
        if (auto self = weak.lock()) self->reload(kChangedOnDisk);
    });

    auto made = [&] { return std::unique_ptr<ConfigWatcher>(new ConfigWatcher(std::move(impl))); };
    try {
        impl->watcher = platform::make_file_watcher([raw](const platform::FileEvent& e) { raw->on_event(e); },
                                                    [](const std::string& error) {
                                                        config_log::warn("config watcher error", {{"error", error}});
                                                    });
    } catch (const std::exception& e) {
        config_log::warn("failed to create config watcher - config hot-reload disabled", {{"error", e.what()}});
        return made();
    }
    try {
        impl->watcher->watch(dir, false);
    } catch (const std::exception& e) {
        config_log::warn("failed to watch config directory - config hot-reload disabled",
                         {{"dir", dir.string()}, {"error", e.what()}});
        impl->watcher.reset();
        return made();
    }
    config_log::info("config watcher started", {{"dir", dir.string()}});
    return made();
}

}  // namespace velk
