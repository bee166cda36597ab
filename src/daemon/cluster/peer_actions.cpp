// What another node may drive on this one: a self-update from a manifest URL, a restart, TLS
// set-up through the velk CLI and the tunnel switch. Each runs on its own and acknowledges to
// the driver before any restart, so the driver learns the outcome before the link drops.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/cluster/peer_actions.hpp"
#include "daemon/cluster/cluster_settings.hpp"
#include "daemon/config/config_paths.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/service/daemon_restart.hpp"
#include "daemon/update/cert_command.hpp"
#include "daemon/update/cli_install.hpp"
#include "daemon/update/self_update.hpp"
#include "platform/program_output.hpp"
#include "tunnel/tunnel_key.hpp"
#include "util/random.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {

constexpr auto kRestartDelay = std::chrono::milliseconds(500);
// `velk cert` waits on certificate issuance; the driver gives up after a minute anyway.
constexpr auto kCertCommandLimit = std::chrono::minutes(10);

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

using Answer = std::function<bool(const wire::PeerMessage&)>;

void acknowledge(const Answer& answer, const Uuid& driver, const wire::PeerMessage& ack, std::string_view failure_line) {
    if (answer(ack)) return;
    log::warn(log_target::cluster_bridge, std::string(failure_line),
              {{"driver", driver.to_string()}, {"error", "peer not connected"}});
}

asio::awaitable<void> restart_after_ack(std::shared_ptr<DaemonContext> state, std::string_view line) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kRestartDelay);
    co_await timer.async_wait(asio::use_awaitable);
    log::info(log_target::cluster_bridge, std::string(line));
    service::schedule_daemon_restart(*state);
}

asio::awaitable<void> reply_self_update_from_url(std::shared_ptr<DaemonContext> state, Answer answer,
                                                 Uuid driver, pm::SelfUpdateFromUrl request) {
    bool ok = true;
    std::string message;
    try {
        message = co_await update::daemon_self_update_from_url(state, request.manifest_url, request.token,
                                                               request.refresh_artifacts);
    } catch (const std::exception& e) {
        ok = false;
        message = e.what();
    }
    log::info(log_target::cluster_bridge, "cluster bridge: replying SelfUpdateFromUrlAck",
              {{"driver", driver.to_string()}, {"ok", ok}, {"msg", message}});
    acknowledge(answer, driver, wire::PeerMessage(pm::SelfUpdateFromUrlAck{ok, message}),
                "failed to send SelfUpdateFromUrlAck to driver");
}

asio::awaitable<void> restart_for_peer(std::shared_ptr<DaemonContext> state, Answer answer, Uuid driver) {
    acknowledge(answer, driver, wire::PeerMessage(pm::RestartNodeAck{true, "restarting"}),
                "failed to send RestartNodeAck to driver");
    co_await restart_after_ack(std::move(state), "cluster bridge: restarting daemon now (peer-driven)");
}

struct CertOutcome {
    bool ok = false;
    std::string message;
};

CertOutcome provision_certificate(SharedConfig& config, std::optional<std::string> tailscale_name) {
    const auto command = update::cert_command(tailscale_name);
    const auto& program = command.program;
    platform::ProgramOutput out;
    try {
        out = update::run_cert_command(config, command, kCertCommandLimit);
    } catch (const std::system_error& e) {
        return {false, "failed to launch '" + program + "': " + e.what()};
    } catch (const std::exception& e) {
        return {false, "velk cert failed: " + std::string(e.what())};
    }
    if (out.exit_code != 0) {
        std::string message = "velk cert failed (exit " + std::to_string(out.exit_code) + "): " + std::string(trim(out.err));
        if (auto stdout_text = trim(out.out); !stdout_text.empty()) message += "\n" + std::string(stdout_text);
        return {false, std::move(message)};
    }
    return {true, "certificate provisioned, restarting"};
}

asio::awaitable<void> setup_tls_for_peer(std::shared_ptr<DaemonContext> state, Answer answer,
                                         Uuid driver, std::optional<std::string> tailscale_name) {
    auto job = [config = state->config, name = std::move(tailscale_name)] { return provision_certificate(*config, name); };
    auto outcome = co_await run_blocking(std::move(job));
    acknowledge(answer, driver, wire::PeerMessage(pm::EnableTlsAck{outcome.ok, outcome.message}),
                "failed to send EnableTlsAck to driver");
    if (!outcome.ok) co_return;
    co_await restart_after_ack(std::move(state), "cluster bridge: restarting daemon after TLS cert provisioning");
}

// The switch is saved with the rest of config.toml; a refused save leaves it as it was.
std::string save_tunnel_switch(SharedConfig& config, bool enabled, std::int64_t updated_at) {
    std::lock_guard lock(config.file_mutex());
    try {
        config.update_and_save([&](DaemonConfig& c) {
            set_tunnel_switch(c, enabled, updated_at);
        });
        return {};
    } catch (const std::exception& e) {
        return std::string("failed to save config: ") + e.what();
    }
}

asio::awaitable<void> toggle_tunnel_for_peer(std::shared_ptr<DaemonContext> state, Answer answer,
                                             Uuid driver, bool enabled, std::int64_t updated_at) {
    auto config = state->config;
    auto job = [config, enabled, updated_at] { return save_tunnel_switch(*config, enabled, updated_at); };
    std::string failure = co_await run_blocking(std::move(job));
    const bool ok = failure.empty();
    std::string message = ok ? (enabled ? "tunnel enabled, restarting" : "tunnel disabled, restarting") : failure;
    acknowledge(answer, driver, wire::PeerMessage(pm::SetTunnelEnabledAck{ok, message}),
                "failed to send SetTunnelEnabledAck to driver");
    if (!ok) co_return;
    co_await restart_after_ack(std::move(state), "cluster bridge: restarting daemon after tunnel toggle");
}

asio::awaitable<void> self_update_for_peer(PeerCall call) {
    auto& m = *call.message.get_if<pm::SelfUpdateFromUrl>();
    log::info(log_target::cluster_bridge, "cluster bridge: peer-driven remote self-update requested",
              {{"driver", call.from.to_string()}, {"url", m.manifest_url}, {"refresh_artifacts", m.refresh_artifacts}});
    asio::co_spawn(call.executor, reply_self_update_from_url(call.daemon, call.answer, call.from, std::move(m)),
                   asio::detached);
    co_return;
}

asio::awaitable<void> restart_node_for_peer(PeerCall call) {
    log::info(log_target::cluster_bridge, "cluster bridge: peer-driven restart requested",
              {{"driver", call.from.to_string()}});
    asio::co_spawn(call.executor, restart_for_peer(call.daemon, call.answer, call.from), asio::detached);
    co_return;
}

asio::awaitable<void> enable_tls_for_peer(PeerCall call) {
    auto& m = *call.message.get_if<pm::EnableTls>();
    log::info(log_target::cluster_bridge, "cluster bridge: peer-driven TLS setup requested",
              {{"driver", call.from.to_string()}});
    asio::co_spawn(call.executor, setup_tls_for_peer(call.daemon, call.answer, call.from, std::move(m.tailscale_name)),
                   asio::detached);
    co_return;
}

asio::awaitable<void> switch_tunnel_for_peer(PeerCall call) {
    const auto& m = *call.message.get_if<pm::SetTunnelEnabled>();
    log::info(log_target::cluster_bridge, "cluster bridge: peer-driven tunnel toggle requested",
              {{"driver", call.from.to_string()}, {"enabled", m.enabled}});
    asio::co_spawn(call.executor, toggle_tunnel_for_peer(call.daemon, call.answer, call.from, m.enabled, m.updated_at),
                   asio::detached);
    co_return;
}

}  // namespace

// Each acts once the link's earlier messages are served, and the link reads on meanwhile.
void register_peer_actions(PeerServers& servers) {
    using K = wire::PeerMessage::Kind;
    using Turn = PeerServers::Turn;
    servers.add(K::SelfUpdateFromUrl, "cluster", self_update_for_peer, Turn::after_lane);
    servers.add(K::RestartNode, "cluster", restart_node_for_peer, Turn::after_lane);
    servers.add(K::EnableTls, "cluster", enable_tls_for_peer, Turn::after_lane);
    servers.add(K::SetTunnelEnabled, "cluster", switch_tunnel_for_peer, Turn::after_lane);
}

}  // namespace velk::cluster
