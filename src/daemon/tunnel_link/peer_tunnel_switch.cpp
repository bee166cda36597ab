// The relay tunnel's switch, as a member turns it: saved with the rest of config.toml, answered,
// and taken up by a restart.
#include "daemon/tunnel_link/peer_tunnel_switch.hpp"

#include "daemon/cluster/state/cluster_settings.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/service/daemon_restart.hpp"
#include "daemon/service/peer_restart.hpp"

namespace velk::tunnel_link {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {

// The switch is saved with the rest of config.toml; a refused save leaves it as it was.
std::string save_tunnel_switch(SharedConfig& config, bool enabled, std::int64_t updated_at) {
    std::lock_guard lock(config.file_mutex());
    try {
        config.update_and_save([&](DaemonConfig& c) { cluster::set_tunnel_switch(c, enabled, updated_at); });
        return {};
    } catch (const std::exception& e) {
        return std::string("failed to save config: ") + e.what();
    }
}

asio::awaitable<void> toggle_tunnel_for_peer(TunnelNeeds daemon,
                                             PeerReply<wire::PeerMessage::Kind::SetTunnelEnabled> answer, Uuid driver,
                                             bool enabled, std::int64_t updated_at) {
    auto config = daemon.config;
    auto job = [config, enabled, updated_at] { return save_tunnel_switch(*config, enabled, updated_at); };
    std::string failure = co_await run_blocking(std::move(job));
    const bool ok = failure.empty();
    std::string message = ok ? (enabled ? "tunnel enabled, restarting" : "tunnel disabled, restarting") : failure;
    service::acknowledge_driver(answer(pm::SetTunnelEnabledAck{ok, message}), driver,
                                "failed to send SetTunnelEnabledAck to driver");
    if (!ok) co_return;
    co_await service::restart_after_answer(std::move(daemon.stop), log_target::cluster_bridge,
                                           "cluster bridge: restarting daemon after tunnel toggle");
}

asio::awaitable<void> switch_tunnel_for_peer(TunnelNeeds daemon,
                                             PeerCallOf<wire::PeerMessage::Kind::SetTunnelEnabled> call) {
    const auto& m = call.payload;
    log::info(log_target::cluster_bridge, "cluster bridge: peer-driven tunnel toggle requested",
              {{"driver", call.from.to_string()}, {"enabled", m.enabled}});
    auto tasks = daemon.tasks;
    tasks->spawn(call.executor,
                 toggle_tunnel_for_peer(std::move(daemon), call.answer, call.from, m.enabled, m.updated_at),
                 TaskScope::Work::request);
    co_return;
}

}  // namespace

// It acts once the link's earlier messages are served, and the link reads on meanwhile.
void register_peer_tunnel_switch(PeerServers& servers, NeedsOf<TunnelNeeds> needs) {
    servers.of(std::move(needs)).add<wire::PeerMessage::Kind::SetTunnelEnabled>(switch_tunnel_for_peer);
}

}  // namespace velk::tunnel_link
