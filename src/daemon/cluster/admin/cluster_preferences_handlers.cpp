#include "daemon/cluster/admin/cluster_preferences_handlers.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "daemon/cluster/admin/admin_node.hpp"
#include "daemon/cluster/cluster_channels.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/config/cluster_preferences.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace velk::cluster::admin {

namespace asio = boost::asio;
namespace sm = wire::server_message;

namespace {

// Each daemon's, found by the channels it pushes them on, which it keeps for its whole run.
std::mutex prefs_mutex;
std::map<const ClusterChannels*, wire::ClusterPreferences>& stored() {
    static std::map<const ClusterChannels*, wire::ClusterPreferences> values;
    return values;
}

wire::ClusterPreferences current(const AdminNeeds& state) {
    std::lock_guard lock(prefs_mutex);
    return stored()[state.channels.get()];
}

void replace(const AdminNeeds& state, const wire::ClusterPreferences& value) {
    std::lock_guard lock(prefs_mutex);
    stored()[state.channels.get()] = value;
}

// Empty on success, else the outermost message of the failure.
asio::awaitable<std::string> save(wire::ClusterPreferences value) {
    auto job = [value]() -> std::string {
        try {
            save_cluster_preferences(value);
            return {};
        } catch (const Error& e) {
            return e.message();
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    co_return co_await run_blocking(std::move(job));
}

void publish(AdminNeeds& state, const wire::ClusterPreferences& value) {
    state.channels->cluster_preferences_tx.send(std::make_shared<const wire::ClusterPreferences>(value));
}

}  // namespace

void load_preferences(const AdminNeeds& state) {
    try {
        replace(state, load_cluster_preferences());
    } catch (const std::exception& e) {
        log::warn(log_target::daemon, "failed to load cluster preferences - starting empty", {{"error", e.what()}});
    }
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetClusterPreferences>> get_cluster_preferences(
    std::shared_ptr<AdminNeeds> state) {
    co_return sm::ClusterPreferences{current(*state)};
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SetClusterPreferences>> set_cluster_preferences(
    std::shared_ptr<AdminNeeds> state, wire::ClusterPreferences value) {
    value.updated_at = std::max<std::int64_t>(0, unix_millis_now());
    // Stored before it is in force: a refused save leaves the preferences as they were.
    if (auto error = co_await save(value); !error.empty()) throw Error("failed to save cluster preferences: " + error);
    replace(*state, value);
    if (auto node = running_node(*state))
        node->broadcast(wire::PeerMessage(wire::peer_message::SyncClusterPreferences{value}));
    publish(*state, value);
    co_return sm::ClusterPreferences{std::move(value)};
}

asio::awaitable<void> apply_synced_preferences(std::shared_ptr<AdminNeeds> state, wire::ClusterPreferences value) {
    const auto own = current(*state);
    if (value.updated_at != 0 && value.updated_at <= own.updated_at) {
        log::debug(kAdminTarget, "cluster bridge: ignoring stale cluster preferences sync");
        co_return;
    }
    // Not in force unless stored, as a change made here; a later sync may bring it again.
    if (auto error = co_await save(value); !error.empty()) {
        log::warn(kAdminTarget, "failed to persist synced cluster preferences", {{"error", error}});
        co_return;
    }
    replace(*state, value);
    log::info(kAdminTarget, "cluster bridge: applied synced cluster preferences");
    publish(*state, value);
}

}  // namespace velk::cluster::admin
