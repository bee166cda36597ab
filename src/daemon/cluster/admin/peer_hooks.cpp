#include "daemon/cluster/admin/peer_hooks.hpp"

#include <boost/asio/this_coro.hpp>

#include "daemon/cluster/admin/admin_node.hpp"
#include "daemon/cluster/admin/cluster_preferences_handlers.hpp"
#include "daemon/cluster/admin/node_settings.hpp"
#include "daemon/cluster/node/ack_waits.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/update/daemon_binary_update.hpp"

namespace velk::cluster::admin {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {

using PeerKind = wire::PeerMessage::Kind;

// The parts the node's administration holds on to while it works.
std::shared_ptr<AdminNeeds> held(AdminNeeds needs) { return std::make_shared<AdminNeeds>(std::move(needs)); }

asio::awaitable<void> take_rename(AdminNeeds needs, PeerCallOf<PeerKind::PeerRenameNode> call) {
    auto state = held(std::move(needs));
    auto node = running_node(*state);
    if (!node) co_return;
    const auto& m = call.payload;
    log::info(kAdminTarget, "renaming this node on a peer's request",
              {{"peer", call.from.to_string()}, {"name", m.name}});
    co_await rename_here(state, node, m.name);
}

asio::awaitable<void> note_display_name(AdminNeeds needs, PeerCallOf<PeerKind::PeerDisplayNameUpdate> call) {
    auto node = running_node(needs);
    if (!node) co_return;
    std::string name = std::move(call.payload.name);
    node->update_peer_metadata(call.from, [&](wire::NodeMetadata& md) { md.display_name = name; });
}

asio::awaitable<void> take_forget(AdminNeeds needs, PeerCallOf<PeerKind::PeerForgetNode> call) {
    auto state = held(std::move(needs));
    auto node = running_node(*state);
    if (!node) co_return;
    const auto& m = call.payload;
    log::info(kAdminTarget, "received PeerForgetNode - disconnecting peer",
              {{"node", m.node_id.to_string()}, {"peer_address", m.peer_address.value_or("None")}});
    // No member can make another leave: a node leaves on its own remove_node alone. Told to
    // forget itself, it disconnects nothing (the remover sends that to the node it removes).
    if (m.node_id != node->node_id()) co_await forget_peer(state, node, m.node_id, m.peer_address);
}

asio::awaitable<void> take_commands(AdminNeeds needs, PeerCallOf<PeerKind::PeerUpdateNodeCommands> call) {
    auto state = held(std::move(needs));
    auto node = running_node(*state);
    if (!node) co_return;
    co_await apply_commands_here(state, node, call.payload.commands);
}

asio::awaitable<void> note_commands(AdminNeeds needs, PeerCallOf<PeerKind::PeerNodeCommandsAnnounce> call) {
    auto node = running_node(needs);
    if (!node) co_return;
    auto commands = std::move(call.payload.commands);
    node->update_peer_metadata(call.from, [&](wire::NodeMetadata& md) { md.commands = commands; });
}

asio::awaitable<void> take_defaults(AdminNeeds needs, PeerCallOf<PeerKind::PeerUpdateNodeDefaults> call) {
    auto state = held(std::move(needs));
    auto node = running_node(*state);
    if (!node) co_return;
    const auto& m = call.payload;
    co_await apply_defaults_here(state, node, m.default_pty_shell, m.default_session_user);
}

asio::awaitable<void> note_defaults(AdminNeeds needs, PeerCallOf<PeerKind::PeerNodeDefaultsAnnounce> call) {
    auto node = running_node(needs);
    if (!node) co_return;
    const auto& m = call.payload;
    auto shell = m.default_pty_shell;
    auto user = m.default_session_user;
    node->update_peer_metadata(call.from, [&](wire::NodeMetadata& md) {
        md.default_pty_shell = shell;
        md.default_session_user = user;
    });
}

// The acknowledgement of an action this node asked `call.from` for.
template <PeerKind ack>
asio::awaitable<void> take_ack(AdminNeeds needs, PeerCallOf<ack> call) {
    if (auto node = running_node(needs))
        deliver_ack(*node, ack, call.from, call.payload.ok, std::move(call.payload.message));
    co_return;
}

asio::awaitable<void> take_preferences(AdminNeeds needs, PeerCallOf<PeerKind::SyncClusterPreferences> call) {
    co_await apply_synced_preferences(held(std::move(needs)), call.payload.preferences);
}

asio::awaitable<void> take_daemon_binary(AdminNeeds needs, PeerCallOf<PeerKind::UpdateDaemon> call) {
    auto state = held(std::move(needs));
    auto node = running_node(*state);
    if (!node) co_return;
    const auto& m = call.payload;
    log::info(kAdminTarget, "update_daemon: received binary from peer",
              {{"peer", call.from.to_string()}, {"platform", m.platform}, {"size", m.binary.size()}});
    auto answer = [reply = call.answer](bool ok, std::string text) -> asio::awaitable<void> {
        reply(pm::UpdateDaemonAck{ok, std::move(text)});
        co_return;
    };
    std::string binary(m.binary.begin(), m.binary.end());
    state->tasks->spawn(co_await asio::this_coro::executor,
                        update::daemon_update_task(state->stop, m.platform, std::move(binary), std::move(answer)),
                        TaskScope::Work::request);
}

}  // namespace

void register_admin_peer_servers(PeerServers& servers, NeedsOf<AdminNeeds> needs) {
    auto admin = servers.of(std::move(needs));
    admin.add<PeerKind::PeerRenameNode>(take_rename);
    admin.add<PeerKind::PeerDisplayNameUpdate>(note_display_name);
    admin.add<PeerKind::PeerForgetNode>(take_forget);
    admin.add<PeerKind::PeerUpdateNodeCommands>(take_commands);
    admin.add<PeerKind::PeerNodeCommandsAnnounce>(note_commands);
    admin.add<PeerKind::PeerUpdateNodeDefaults>(take_defaults);
    admin.add<PeerKind::PeerNodeDefaultsAnnounce>(note_defaults);
    admin.add<PeerKind::RestartNodeAck>(take_ack<PeerKind::RestartNodeAck>);
    admin.add<PeerKind::EnableTlsAck>(take_ack<PeerKind::EnableTlsAck>);
    admin.add<PeerKind::SetTunnelEnabledAck>(take_ack<PeerKind::SetTunnelEnabledAck>);
    admin.add<PeerKind::UpdateDaemonAck>(take_ack<PeerKind::UpdateDaemonAck>);
    admin.add<PeerKind::SelfUpdateFromUrlAck>(take_ack<PeerKind::SelfUpdateFromUrlAck>);
    admin.add<PeerKind::SyncClusterPreferences>(take_preferences);
    admin.add<PeerKind::UpdateDaemon>(take_daemon_binary);
}

}  // namespace velk::cluster::admin
