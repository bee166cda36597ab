#include "daemon/cluster/admin/admin_node.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>

#include "daemon/cluster/admin/peer_hooks.hpp"
#include "daemon/cluster/cluster_node.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/handoff.hpp"
#include "daemon/core/runtime.hpp"
#include "util/error.hpp"

namespace velk::cluster::admin {

namespace asio = boost::asio;

namespace {

// The node this daemon runs, in the daemon's slot for the cluster administration.
struct RunningNode {
    std::mutex mutex;
    std::shared_ptr<ClusterNode> node;
};

void set_running_node(const DaemonContext& daemon, std::shared_ptr<ClusterNode> node) {
    auto& slot = daemon.domains.get<RunningNode>();
    std::lock_guard lock(slot.mutex);
    slot.node = std::move(node);
}

}  // namespace

void attach_node(const std::shared_ptr<DaemonContext>& state, std::shared_ptr<ClusterNode> node) {
    install_peer_hooks(state, node);
    set_running_node(*state, std::move(node));
}

void detach_node(const DaemonContext& state) { set_running_node(state, nullptr); }

std::shared_ptr<ClusterNode> running_node(const DaemonContext& daemon) {
    auto& slot = daemon.domains.get<RunningNode>();
    std::lock_guard lock(slot.mutex);
    return slot.node;
}

std::string address_host(const std::string& address) {
    if (address.starts_with("tunnel:")) return address;
    if (auto bracket = address.find(']'); bracket != std::string::npos) return address.substr(0, bracket + 1);
    if (auto colon = address.rfind(':'); colon != std::string::npos) return address.substr(0, colon);
    return address;
}

std::string address_member(const std::string& address) {
    const std::string host = address_host(address);
    const std::string port = host.size() < address.size() ? address.substr(host.size() + 1) : std::string();
    // The machine's own names reach whatever listens on every address; another loopback address
    // is a member of its own when one binds it, so it is told apart by its port as well.
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return "loopback:" + port;
    if (host.starts_with("127.")) return host + ":" + port;
    return host;
}

wire::PeerMessage build_cluster_settings(const ClusterSection& section, std::vector<std::string> peers,
                                         const DaemonConfig& config) {
    wire::peer_message::SyncClusterConfig sync;
    sync.peers = std::move(peers);
    if (!section.advertise_addresses.empty()) {
        const std::string host = address_host(section.advertise_addresses.front());
        if (!host.empty()) {
            std::string own = host + ":" + std::to_string(section.peer_port);
            if (std::find(sync.peers.begin(), sync.peers.end(), own) == sync.peers.end()) sync.peers.push_back(own);
        }
    }
    sync.advertise_addresses = section.advertise_addresses;
    for (const auto& entry : section.peer_nodes) {
        wire::PeerEntry out;
        out.node_id = entry.node_id;
        out.name = entry.name;
        out.addresses = entry.addresses;
        sync.peer_nodes.push_back(std::move(out));
    }
    sync.cluster_token = section.cluster_token;
    sync.ssh_secret_key = config.ssh_secret_key.value_or("");
    sync.ssh_secret_key_owner = config.ssh_secret_key_owner ? config.ssh_secret_key_owner : section.node_id;
    if (config.tunnel) {
        sync.tunnel_enabled = config.tunnel->enabled;
        sync.tunnel_enabled_updated_at = config.tunnel->enabled_updated_at;
    }
    return wire::PeerMessage(std::move(sync));
}

asio::awaitable<std::string> change_config(std::shared_ptr<DaemonContext> state,
                                           std::function<void(DaemonConfig&)> change) {
    auto job = [state, change = std::move(change)]() -> std::string {
        std::lock_guard lock(state->config->file_mutex());
        auto snapshot = state->config->update(change);
        try {
            save_config(*snapshot);
        } catch (const Error& e) {
            return e.message().empty() ? std::string("unknown error") : e.message();
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    };
    co_return co_await run_blocking(std::move(job));
}

asio::awaitable<void> restart_after(std::shared_ptr<DaemonContext> state, std::chrono::milliseconds delay) {
    state->stop->request_restart();
    auto task = [](std::shared_ptr<DaemonContext> state, std::chrono::milliseconds delay) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
        state->stop->request_update_handoff();
    };
    asio::co_spawn(co_await asio::this_coro::executor, task(state, delay), asio::detached);
}

wire::ServerMessage action_ack(std::string action, bool ok, std::string message) {
    return wire::server_message::ClusterActionAck{std::move(action), ok, std::move(message)};
}

}  // namespace velk::cluster::admin
