#include "daemon/app/config_hot_reload.hpp"

#include "daemon/app/hangup_reload.hpp"

#include <cstdlib>

#include "daemon/cluster/cluster_bridge.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/cluster/settings_sync.hpp"
#include "daemon/config/config_paths.hpp"
#include "daemon/config/config_watcher.hpp"
#include "daemon/config/effective_settings.hpp"
#include "daemon/config/installation_trust.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/logging.hpp"
#include "daemon/rpc/auth.hpp"
#include "daemon/rpc/daemon_state.hpp"
#include "daemon/sessions/session_env.hpp"
#include "daemon/sessions/session_manager.hpp"

namespace velk {

ConfigHotReload::ConfigHotReload(std::unique_ptr<ConfigWatcher> watcher, HangupReload& hangup)
    : watcher_(std::move(watcher)), hangup_(hangup) {
    hangup_.set_reload([w = watcher_.get()] {
        log::info(log_target::lifecycle, "SIGHUP received - reloading config.toml");
        w->reload({});
    });
}

ConfigHotReload::~ConfigHotReload() { hangup_.set_reload(nullptr); }

std::unique_ptr<ConfigHotReload> start_config_hot_reload(std::shared_ptr<rpc::DaemonState> state,
                                                         boost::asio::any_io_executor executor, HangupReload& hangup) {
    std::filesystem::path path;
    try {
        path = config_path();
    } catch (const std::exception&) {
        return nullptr;  // no path, no watcher; nothing to report
    }
    std::weak_ptr<rpc::DaemonState> weak = state;
    ConfigWatcherHooks hooks;
    hooks.current_config = [weak] {
        auto s = weak.lock();
        return s ? *s->config->get() : DaemonConfig{};
    };
    hooks.replace_config = [weak](DaemonConfig fresh) {
        // A reload changes settings, not how this run started.
        if (auto s = weak.lock())
            s->config->update([&](DaemonConfig& c) {
                fresh.cluster_mode = c.cluster_mode;
                c = std::move(fresh);
            });
    };
    hooks.lock_file = [config = state->config] { return std::unique_lock<std::mutex>(config->file_mutex()); };
    hooks.refuse_installation = [] { refuse_others_installation(); };
    // What sessions are handed that only a restart changes (the token and TLS the daemon serves
    // with) stays as the start set it.
    hooks.apply_settings = [weak, started = *state->config->get()](const DaemonConfig& fresh) {
        auto s = weak.lock();
        if (!s) return;
        if (s->session_manager) {
            DaemonConfig in_force = fresh;
            in_force.token = started.token;
            in_force.tls_cert = started.tls_cert;
            in_force.tls_key = started.tls_key;
            auto env = sessions::build_session_env(in_force, s->agent_reach.daemon_endpoint,
                                                   sessions::process_env("OPENROUTER_API_KEY"));
            s->session_manager->settings().reconfigure(
                sessions::session_manager_settings(in_force, nullptr, std::move(env)));
        }
        if (!std::getenv(log::kFilterEnvVar)) {
            const auto text = fresh.log_filter && !is_blank(*fresh.log_filter) ? fresh.log_filter : std::nullopt;
            log::set_filter(text ? log::LogFilter::parse(*text) : log::LogFilter::default_filter());
        }
        // A certificate for the next start (a renewal) is told to the members while this one serves.
        cluster::announce_renewed_certificate(cluster::installed_cluster_node(*s), fresh);
    };
    hooks.set_auth_peer_whitelist = [weak](std::set<boost::asio::ip::address> ips) {
        if (auto s = weak.lock()) s->auth_rate_limiter->set_auth_peer_whitelist({ips.begin(), ips.end()});
    };
    // Peer links check and send the token the cluster node holds, so a new one is handed to it.
    hooks.set_cluster_token = [weak](const std::string& token) {
        if (auto s = weak.lock())
            if (auto node = cluster::installed_cluster_node(*s)) node->set_cluster_token(token);
    };
    hooks.start_reconnect_loop = [weak](const std::string& addr) {
        if (auto s = weak.lock())
            if (auto node = cluster::installed_cluster_node(*s); node && !node->is_peer_address_connected(addr))
                node->add_peer_address(addr);
    };
    auto watcher = ConfigWatcher::start(path, state->config->file_records(), std::move(executor), std::move(hooks));
    if (!watcher) return nullptr;
    return std::make_unique<ConfigHotReload>(std::move(watcher), hangup);
}

}  // namespace velk
