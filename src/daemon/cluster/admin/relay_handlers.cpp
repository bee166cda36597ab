#include "daemon/cluster/admin/relay_handlers.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "daemon/cluster/admin/admin_node.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/cluster/state/cluster_settings.hpp"
#include "daemon/config/config_paths.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/rpc/audit.hpp"
#include "daemon/rpc/node_routing.hpp"
#include "daemon/update/cert_command.hpp"
#include "daemon/update/daemon_binary_update.hpp"
#include "platform/process.hpp"
#include "platform/program_output.hpp"
#include "tunnel/tunnel_key.hpp"
#include "util/error.hpp"
#include "util/random.hpp"
#include "util/time.hpp"

namespace velk::cluster::admin {

namespace asio = boost::asio;
namespace pm = wire::peer_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

namespace {

constexpr auto kCertLimit = std::chrono::minutes(5);

std::string trim(std::string s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

asio::awaitable<wire::Answer<wire::ClientMessageKind::RelayEnableTls>> provision_tls_certificate(
    std::shared_ptr<AdminNeeds> state, std::string target, std::optional<std::string> tailscale_name) {
    auto command = update::cert_command(tailscale_name);
    auto run = [config = state->config, command]() -> std::pair<bool, std::string> {
        const std::string& program = command.program;
        try {
            auto out = update::run_cert_command(*config, command, kCertLimit, 1u << 20);
            if (out.exit_code == 0) return {true, {}};
            std::string text = "velk cert failed (exit Some(" + std::to_string(out.exit_code) + ")): " + trim(out.err);
            if (auto o = trim(out.out); !o.empty()) text += "\n" + o;
            return {false, text};
        } catch (const std::system_error& e) {
            return {false, "failed to launch '" + program + "': " + e.code().message()};
        } catch (const std::exception& e) {
            return {false, "failed to launch '" + program + "': " + e.what()};
        }
    };
    auto [ok, message] = co_await run_blocking(std::move(run));
    if (!ok) co_return sm::TlsSetupAck{target, false, message};
    log::info(kAdminTarget, "relay_enable_tls: restarting this daemon after TLS cert provisioning");
    co_await restart_after(state->stop, state->tasks, 500ms);
    co_return sm::TlsSetupAck{target, true, "certificate provisioned, restarting"};
}

}  // namespace

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RelayEnableTls>> relay_enable_tls(
    std::shared_ptr<AdminNeeds> state, std::string target_node_id, std::optional<std::string> tailscale_name) {
    auto node = running_node(*state);
    if (!node && rpc::names_other_node(*state->cluster, state->config.get(), target_node_id))
        co_return sm::TlsSetupAck{target_node_id, false, std::string(rpc::kRemoteWhileStandalone)};
    if (!node) co_return co_await provision_tls_certificate(state, target_node_id, tailscale_name);
    auto target = Uuid::try_parse(target_node_id);
    if (!target) co_return sm::TlsSetupAck{target_node_id, false, "invalid target_node_id format"};
    if (*target == node->node_id()) co_return co_await provision_tls_certificate(state, target_node_id, tailscale_name);
    try {
        wire::PeerMessage request = wire::PeerMessage(pm::EnableTls{tailscale_name});
        AckRelay relay = AckRelay{wire::PeerMessageKind::EnableTlsAck, 60s, "a TLS setup for {} is already in progress",
                                  "target peer disconnected before sending EnableTlsAck"};
        auto ack = co_await relay_with_ack(*node, *target, std::move(request), std::move(relay));
        co_return sm::TlsSetupAck{target_node_id, ack.ok, ack.message};
    } catch (const std::exception& e) {
        co_return sm::TlsSetupAck{target_node_id, false, e.what()};
    }
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RelayTunnelEnable>> relay_tunnel_enable(
    std::shared_ptr<AdminNeeds> state, bool enabled) {
    const std::string label = enabled ? "enabled" : "disabled";
    const std::int64_t updated_at = unix_millis_now();
    std::function<void(DaemonConfig&)> change = [&](DaemonConfig& c) { set_tunnel_switch(c, enabled, updated_at); };
    auto error = co_await change_config(state->config, std::move(change));
    if (!error.empty()) co_return sm::TunnelSetupAck{false, "failed to save config: " + error};
    rpc::write_audit_event(audit_log(*state), "cluster_config_updated", std::nullopt, std::nullopt);
    auto node = running_node(*state);
    if (!node || node->connected_peers().empty()) {
        log::info(kAdminTarget, "relay_tunnel_enable: restarting this daemon after tunnel toggle");
        co_await restart_after(state->stop, state->tasks, 800ms);
        co_return sm::TunnelSetupAck{true, "Velk Tunnel " + label + " on this node, restarting."};
    }
    int applied = 1;
    std::vector<std::string> failures;
    for (const auto& peer : node->connected_peers()) {
        try {
            wire::PeerMessage request = wire::PeerMessage(pm::SetTunnelEnabled{enabled, updated_at});
            AckRelay relay = AckRelay{wire::PeerMessageKind::SetTunnelEnabledAck, 15s,
                                      "a tunnel toggle for {} is already in progress",
                                      "target peer disconnected before sending SetTunnelEnabledAck"};
            auto ack = co_await relay_with_ack(*node, peer, std::move(request), std::move(relay));
            if (ack.ok)
                ++applied;
            else
                failures.push_back(peer.to_string() + ": " + ack.message);
        } catch (const std::exception& e) {
            failures.push_back(peer.to_string() + ": " + e.what());
        }
    }
    log::info(kAdminTarget, "relay_tunnel_enable: restarting this daemon after tunnel toggle");
    co_await restart_after(state->stop, state->tasks, 800ms);
    if (failures.empty())
        co_return sm::TunnelSetupAck{
            true, "Velk Tunnel " + label + " on " + std::to_string(applied) + " node(s), restarting cluster."};
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    co_return sm::TunnelSetupAck{false, "Velk Tunnel " + label + " on " + std::to_string(applied) + " node(s); " +
                                            std::to_string(failures.size()) + " failed: " + joined};
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::UpdateNodeDaemon>> update_node_daemon(
    std::shared_ptr<AdminNeeds> state, wire::client_message::UpdateNodeDaemon req) {
    auto target = Uuid::try_parse(req.node_id);
    if (!target) co_return action_ack("update_node_daemon", false, "invalid node_id format");
    log::info(kAdminTarget, "update_node_daemon: received request",
              {{"node_id", req.node_id}, {"platform", req.platform}, {"binary_len", req.binary.size()}});
    rpc::write_audit_event(audit_log(*state), "daemon_update", std::nullopt, req.node_id);
    auto node = running_node(*state);
    if (!node) {
        log::warn(kAdminTarget, "update_node_daemon: not in cluster mode", {{"node_id", req.node_id}});
        throw Error(kNotClustered);
    }
    if (*target == node->node_id()) {
        log::info(kAdminTarget, "update_node_daemon: self-update path - will restart after ack",
                  {{"node_id", req.node_id}, {"platform", req.platform}});
        std::string binary(req.binary.begin(), req.binary.end());
        state->tasks->spawn(co_await asio::this_coro::executor,
                            update::apply_local_daemon_update(state->stop, req.platform, std::move(binary)),
                            TaskScope::Work::request);
        co_return action_ack("update_node_daemon", true,
                             "Applying self-update on " + req.node_id.substr(0, 8) + " - restarting shortly");
    }
    log::info(kAdminTarget, "update_node_daemon: relaying to peer and awaiting ack",
              {{"node_id", req.node_id}, {"platform", req.platform}});
    try {
        wire::PeerMessage request = wire::PeerMessage(pm::UpdateDaemon{req.platform, std::move(req.binary)});
        AckRelay relay =
            AckRelay{wire::PeerMessageKind::UpdateDaemonAck, 300s, "a daemon update to {} is already in progress",
                     "peer disconnected before sending UpdateDaemonAck"};
        auto ack = co_await relay_with_ack(*node, *target, std::move(request), std::move(relay));
        log::info(kAdminTarget, "update_node_daemon: peer ack received",
                  {{"node_id", req.node_id}, {"ok", ack.ok}, {"msg", ack.message}});
        co_return sm::DaemonUpdateAck{req.node_id, ack.ok, ack.message};
    } catch (const std::exception& e) {
        log::warn(kAdminTarget, "update_node_daemon: peer update failed or timed out",
                  {{"node_id", req.node_id}, {"error", e.what()}});
        co_return sm::DaemonUpdateAck{req.node_id, false, std::string("Peer update failed: ") + e.what()};
    }
}

}  // namespace velk::cluster::admin
