#include "daemon/cluster/state/cluster_settings.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>

#include "daemon/config/daemon_config.hpp"
#include "daemon/core/handoff.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/host/local_addrs.hpp"
#include "tunnel/tunnel_key.hpp"
#include "util/random.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

namespace {

// Read again at most every few seconds: a forming cluster asks for every entry of every peer
// list it merges, and interfaces change rarely.
std::shared_ptr<const std::set<std::string>> machine_hosts() {
    struct Cache {
        std::mutex mutex;
        std::shared_ptr<const std::set<std::string>> hosts;
        std::chrono::steady_clock::time_point read_at;
    };
    // Never destroyed: a link's thread may still ask while the process exits, after the
    // destructors of statics have run.
    static auto* cache = new Cache;
    constexpr auto kReadAgainAfter = std::chrono::seconds(10);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(cache->mutex);
    if (!cache->hosts || now - cache->read_at > kReadAgainAfter) {
        const auto list = host::local_ipv4_addresses();
        cache->hosts = std::make_shared<const std::set<std::string>>(list.begin(), list.end());
        cache->read_at = now;
    }
    return cache->hosts;
}

}  // namespace

std::string address_member(const std::string& address) { return address_member(address, *machine_hosts()); }

std::string address_member(const std::string& address, const std::set<std::string>& machine_hosts) {
    const std::string host = address_host(address);
    const std::string port = host.size() < address.size() ? address.substr(host.size() + 1) : std::string();
    // The machine's own names reach whatever listens on every address; another loopback address
    // is a member of its own when one binds it, so it is told apart by its port as well.
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return "loopback:" + port;
    // Daemons that share this machine's interface address (several on one host, each on ports of
    // its own) are as many members: taken for one, each link's news took the others' addresses.
    if (host.starts_with("127.") || machine_hosts.contains(host)) return host + ":" + port;
    return host;
}

wire::PeerMessage build_cluster_settings(const ClusterSection& section, std::vector<std::string> peers,
                                         const DaemonConfig& config, MembersWord members) {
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
    sync.member_certificates = std::move(members.own_certificate);
    sync.member_changes = std::move(members.changes);
    return wire::PeerMessage(std::move(sync));
}

asio::awaitable<void> restart_after(std::shared_ptr<StopRequests> stop, std::shared_ptr<TaskScope> tasks,
                                    std::chrono::milliseconds delay) {
    stop->request_restart();
    auto task = [](std::shared_ptr<StopRequests> stop, std::chrono::milliseconds delay) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
        stop->request_update_handoff();
    };
    tasks->spawn(co_await asio::this_coro::executor, task(stop, delay), TaskScope::Work::request);
}

void set_tunnel_switch(DaemonConfig& c, bool enabled, std::int64_t updated_at) {
    if (!c.tunnel) c.tunnel = TunnelSection{};
    c.tunnel->enabled = enabled;
    c.tunnel->enabled_updated_at = updated_at;
    if (enabled && !c.tunnel->secret_key) {
        tunnel::TunnelSecretKey key{};
        fill_random(key);
        c.tunnel->secret_key = tunnel::encode_tunnel_secret_key(key);
    }
}

}  // namespace velk::cluster
