#include "daemon/tunnel_link/tunnel_module.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include "daemon/cluster/cluster_bridge.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/config/effective_settings.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/tunnel_link/peer_tunnel_switch.hpp"
#include "daemon/tunnel_link/tunnel_connection.hpp"
#include "daemon/tunnel_link/tunnel_door.hpp"
#include "daemon/tunnel_link/tunnel_identity.hpp"
#include "daemon/tunnel_link/tunnel_peer_link.hpp"
#include "tunnel/tunnel_endpoint.hpp"
#include "util/error.hpp"

namespace velk::tunnel_link {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kFirstRetry{15};
constexpr std::chrono::seconds kRetryCap{300};
constexpr std::chrono::seconds kEvictEvery{600};

// What the endpoint task shares with the module, which stops it.
struct TunnelRun {
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    std::shared_ptr<tunnel::TunnelEndpoint> endpoint;
    std::shared_ptr<asio::steady_timer> retry_timer;
    std::shared_ptr<asio::steady_timer> evict_timer;
    std::shared_ptr<net::PreAuthBudget> budget = net::PreAuthBudget::create();
    std::shared_ptr<TunnelDoor> door;
    // The endpoint's task and the connections it accepted; the endpoint's close ends them.
    TaskScope tasks;
};

void install_dialer(const std::shared_ptr<cluster::ClusterNode>& node, std::shared_ptr<TunnelDialer> dialer) {
    node->set_tunnel_dialer([dialer](std::string endpoint_id, std::optional<std::string> relay_url) {
        return dial_with_limit(dialer, std::move(endpoint_id), std::move(relay_url));
    });
}

// The door's records of sources that fell quiet go, as the client port's do.
asio::awaitable<void> evict_loop(std::shared_ptr<TunnelDoor> door, std::shared_ptr<asio::steady_timer> timer) {
    for (;;) {
        timer->expires_after(kEvictEvery);
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        door->evict();
    }
}

asio::awaitable<void> run_tunnel_endpoint(tunnel::TunnelSecretKey key, std::string relay_url,
                                          NeedsOf<TunnelNeeds> needs, std::shared_ptr<TunnelRun> run) {
    auto ex = co_await asio::this_coro::executor;
    const auto draining = needs().draining;
    auto node = cluster::installed_cluster_node(needs().cluster);
    if (node) install_dialer(node, std::make_shared<TunnelDialer>(ex, relay_url));

    auto retry = kFirstRetry;
    std::shared_ptr<tunnel::TunnelEndpoint> endpoint;
    while (!run->stopped) {
        try {
            endpoint = co_await tunnel::TunnelEndpoint::bind(ex, key, relay_url, true);
            break;
        } catch (const std::exception& e) {
            log::warn(log_target::tunnel, "failed to bind Velk Tunnel endpoint - will retry",
                      {{"error", e.what()}, {"retry_in_secs", static_cast<std::int64_t>(retry.count())}});
        }
        auto timer = std::make_shared<asio::steady_timer>(ex, retry);
        {
            std::lock_guard lock(run->mutex);
            if (run->stopped) co_return;
            run->retry_timer = timer;
        }
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        retry = std::min(retry * 2, kRetryCap);
    }
    {
        std::lock_guard lock(run->mutex);
        if (run->stopped) {
            if (endpoint) endpoint->close();
            co_return;
        }
        run->endpoint = endpoint;
    }
    log::info(log_target::tunnel, "Velk Tunnel endpoint bound",
              {{"endpoint_id", tunnel::endpoint_id_text(endpoint->id())}, {"relay", relay_url}});
    if (node) install_dialer(node, std::make_shared<TunnelDialer>(ex, relay_url, endpoint));

    for (;;) {
        auto incoming = co_await endpoint->accept();
        if (!incoming) {
            log::info(log_target::tunnel, "tunnel accept loop ended");
            co_return;
        }
        if (draining->load()) {
            log::info(log_target::tunnel, "rejecting tunnel connection - daemon is draining");
            incoming->refuse();
            continue;
        }
        auto strand = incoming->executor();
        auto daemon = needs.if_running();
        if (!daemon) {
            incoming->refuse();
            continue;
        }
        run->tasks.spawn(strand,
                         handle_tunnel_connection(std::move(*incoming), std::move(*daemon), run->budget, run->door),
                         TaskScope::Work::request);
    }
}

class TunnelModule final : public DaemonModule {
public:
    explicit TunnelModule(NeedsOf<TunnelNeeds> needs) : needs_(needs) {}

    std::string_view name() const override { return "tunnel"; }

    void register_peer_servers(PeerServers& servers) override { register_peer_tunnel_switch(servers, needs_); }

    asio::awaitable<void> start() override {
        const auto daemon = needs_();
        auto config = daemon.config->get();
        auto ex = co_await asio::this_coro::executor;
        // Start-up logged a missing or bad key already.
        auto identity = resolve_tunnel_identity(*config, false);
        if (!identity) {
            // Without a tunnel of its own a clustered daemon still dials "tunnel:" peers.
            if (auto node = cluster::installed_cluster_node(daemon.cluster))
                install_dialer(node,
                               std::make_shared<TunnelDialer>(ex, config->tunnel ? effective_relay_url(*config->tunnel)
                                                                                 : std::string(kDefaultRelayUrl)));
            co_return;
        }
        run_->door = std::make_shared<TunnelDoor>(daemon.auth_rate_limiter);
        {
            std::lock_guard lock(run_->mutex);
            run_->evict_timer = std::make_shared<asio::steady_timer>(ex);
        }
        run_->tasks.spawn(ex, evict_loop(run_->door, run_->evict_timer));
        run_->tasks.spawn(ex, run_tunnel_endpoint(identity->key, identity->relay_url, needs_, run_));
    }

    void stop() override {
        std::lock_guard lock(run_->mutex);
        run_->stopped = true;
        if (run_->retry_timer) run_->retry_timer->cancel();
        if (run_->evict_timer) run_->evict_timer->cancel();
        if (run_->endpoint) run_->endpoint->close();
        run_->tasks.close();
    }

    asio::awaitable<void> wait_stopped() override {
        const bool ended = co_await run_->tasks.join_for(std::chrono::seconds(5));
        if (!ended) run_->tasks.cancel();
    }

private:
    NeedsOf<TunnelNeeds> needs_;
    std::shared_ptr<TunnelRun> run_ = std::make_shared<TunnelRun>();
};

}  // namespace

std::unique_ptr<DaemonModule> make_tunnel_module(NeedsOf<TunnelNeeds> needs) {
    return std::make_unique<TunnelModule>(needs);
}

}  // namespace velk::tunnel_link
