#include "daemon/cluster/admin/peer_hooks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "daemon/cluster/ack_waits.hpp"
#include "daemon/cluster/admin/admin_node.hpp"
#include "daemon/cluster/admin/cluster_preferences_handlers.hpp"
#include "daemon/cluster/admin/node_settings.hpp"
#include "daemon/cluster/cluster_node.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/log.hpp"
#include "daemon/update/daemon_binary_update.hpp"

namespace velk::cluster::admin {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {

using K = wire::PeerMessage::Kind;

asio::awaitable<bool> handle(std::weak_ptr<DaemonContext> weak_state, std::weak_ptr<ClusterNode> weak_node, Uuid from,
                             const wire::PeerMessage& message) {
    auto state = weak_state.lock();
    auto node = weak_node.lock();
    if (!state || !node) co_return false;
    const K kind = message.kind();
    if (const auto* m = message.get_if<pm::PeerRenameNode>()) {
        log::info(kAdminTarget, "renaming this node on a peer's request", {{"peer", from.to_string()}, {"name", m->name}});
        co_await rename_here(state, node, m->name);
        co_return true;
    }
    if (const auto* m = message.get_if<pm::PeerDisplayNameUpdate>()) {
        std::string name = m->name;
        node->update_peer_metadata(from, [&](wire::NodeMetadata& md) { md.display_name = name; });
        co_return true;
    }
    if (const auto* m = message.get_if<pm::PeerForgetNode>()) {
        log::info(kAdminTarget, "received PeerForgetNode - disconnecting peer",
                  {{"node", m->node_id.to_string()}, {"peer_address", m->peer_address.value_or("None")}});
        // No member can make another leave: a node leaves on its own remove_node alone. Told to
        // forget itself, it disconnects nothing (the remover sends that to the node it removes).
        if (m->node_id != node->node_id()) co_await forget_peer(state, node, m->node_id, m->peer_address);
        co_return true;
    }
    if (const auto* m = message.get_if<pm::PeerUpdateNodeCommands>()) {
        co_await apply_commands_here(state, node, m->commands);
        co_return true;
    }
    if (const auto* m = message.get_if<pm::PeerNodeCommandsAnnounce>()) {
        auto commands = m->commands;
        node->update_peer_metadata(from, [&](wire::NodeMetadata& md) { md.commands = commands; });
        co_return true;
    }
    if (const auto* m = message.get_if<pm::PeerUpdateNodeDefaults>()) {
        co_await apply_defaults_here(state, node, m->default_pty_shell, m->default_session_user);
        co_return true;
    }
    if (const auto* m = message.get_if<pm::PeerNodeDefaultsAnnounce>()) {
        auto shell = m->default_pty_shell;
        auto user = m->default_session_user;
        node->update_peer_metadata(from, [&](wire::NodeMetadata& md) {
            md.default_pty_shell = shell;
            md.default_session_user = user;
        });
        co_return true;
    }
    if (const auto* m = message.get_if<pm::RestartNodeAck>())
        co_return deliver_ack(*node, AckKind::restart, from, m->ok, m->message);
    if (const auto* m = message.get_if<pm::EnableTlsAck>())
        co_return deliver_ack(*node, AckKind::tls, from, m->ok, m->message);
    if (const auto* m = message.get_if<pm::SetTunnelEnabledAck>())
        co_return deliver_ack(*node, AckKind::tunnel, from, m->ok, m->message);
    if (const auto* m = message.get_if<pm::UpdateDaemonAck>())
        co_return deliver_ack(*node, AckKind::daemon_update, from, m->ok, m->message);
    if (const auto* m = message.get_if<pm::SelfUpdateFromUrlAck>())
        co_return deliver_ack(*node, AckKind::self_update, from, m->ok, m->message);
    if (const auto* m = message.get_if<pm::SyncClusterPreferences>()) {
        co_await apply_synced_preferences(state, m->preferences);
        co_return true;
    }
    if (kind == K::UpdateDaemon) {
        const auto* m = message.get_if<pm::UpdateDaemon>();
        log::info(kAdminTarget, "update_daemon: received binary from peer",
                  {{"peer", from.to_string()}, {"platform", m->platform}, {"size", m->binary.size()}});
        auto answer = [node, from](bool ok, std::string text) -> asio::awaitable<void> {
            node->send_to(from, wire::PeerMessage(pm::UpdateDaemonAck{ok, std::move(text)}));
            co_return;
        };
        std::string binary(m->binary.begin(), m->binary.end());
        asio::co_spawn(co_await asio::this_coro::executor,
                       update::daemon_update_task(state, m->platform, std::move(binary), std::move(answer)),
                       asio::detached);
        co_return true;
    }
    co_return false;
}

}  // namespace

void install_peer_hooks(const std::shared_ptr<DaemonContext>& state, const std::shared_ptr<ClusterNode>& node) {
    std::weak_ptr<DaemonContext> weak_state = state;
    std::weak_ptr<ClusterNode> weak_node = node;
    node->add_message_hook([weak_state, weak_node](Uuid from, const wire::PeerMessage& message) {
        return handle(weak_state, weak_node, from, message);
    });
}

}  // namespace velk::cluster::admin
