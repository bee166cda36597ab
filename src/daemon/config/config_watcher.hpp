#pragma once
// Follows edits of config.toml: after 200 ms of quiet it loads the file again, applies the new
// cluster token, new peers and the settings of new sessions at once, warns of each key whose
// change needs a restart and replaces the live record.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config/config_keys.hpp"
#include "daemon/config/daemon_config.hpp"

namespace velk {

class ConfigFileRecords;

// What the watcher needs of the running daemon. Optional hooks may be left empty (no cluster node).
struct ConfigWatcherHooks {
    std::function<DaemonConfig()> current_config;             // a copy, taken under the config lock
    std::function<void(DaemonConfig)> replace_config;         // assignment under the config lock
    std::function<std::unique_lock<std::mutex>()> lock_file;  // held while the file is read and installed
    // Puts the settings that new sessions and agent turns start with (and the log filter) in force.
    std::function<void(const DaemonConfig&)> apply_settings;
    std::function<void(const std::string&)> set_cluster_token;
    std::function<void(const std::string&)> start_reconnect_loop;
    std::function<void(std::set<boost::asio::ip::address>)> set_auth_peer_whitelist;
    // Throws velk::Error where the installation is no longer the daemon's to read: nothing is reloaded.
    std::function<void()> refuse_installation;
};

class ConfigWatcher {
public:
    // Starts watching the configuration's folder; reloads run on `executor`, reading and writing
    // the file against `records`, the running daemon's own. Null (after logging why) when the
    // path has no folder; when the folder cannot be watched, only reload() reloads.
    static std::unique_ptr<ConfigWatcher> start(
        const std::filesystem::path& config_path, std::shared_ptr<ConfigFileRecords> records,
        boost::asio::any_io_executor executor, ConfigWatcherHooks hooks,
        std::chrono::milliseconds quiet_window = std::chrono::milliseconds(200));
    ~ConfigWatcher();  // stops watching; a reload already running finishes

    // One reload, as after a change; `why` is its first log line (none when empty: the caller said why).
    void reload(std::string_view why = kChangedOnDisk);
    static constexpr std::string_view kChangedOnDisk = "config.toml changed on disk - reloading";

private:
    struct Impl;
    explicit ConfigWatcher(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// The keys whose change a running daemon cannot apply (its listeners, files and loops were set up
// with them), by the name the warning gives, each with its test of a change: the key table's.
using config_keys::restart_keys;
using config_keys::RestartKey;
// Whether a change of the key at `path` ("port", "cluster.peer_port", "models.extra") waits for a
// restart: it is one of those keys, or inside one of their tables.
bool reload_waits_for_restart(std::string_view path);

// The IP addresses that peer address texts ("10.0.0.5:9179", "[fe80::1]:9179") name; host names
// are left out, nothing is resolved.
std::set<boost::asio::ip::address> peer_whitelist_ips(const std::vector<std::string>& addresses);
// `peers`, then the addresses of each of `peer_nodes`; empty without a [cluster] section.
std::vector<std::string> peer_address_list(const DaemonConfig& config);

}  // namespace velk
