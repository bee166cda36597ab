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

asio::awaitable<void> take_rename(std::shared_ptr<AdminNeeds> state, PeerCall call) {
    auto node = running_node(*state);
    if (!node) co_return;
    const auto& m = *call.message.get_if<pm::PeerRenameNode>();
    log::info(kAdminTarget, "renaming this node on a peer's request",
              {{"peer", call.from.to_string()}, {"name", m.name}});
    co_await rename_here(state, node, m.name);
}

asio::awaitable<void> note_display_name(std::shared_ptr<AdminNeeds> state, PeerCall call) {
    auto node = running_node(*state);
    if (!node) co_return;
    std::string name = call.message.get_if<pm::PeerDisplayNameUpdate>()->name;
    node->update_peer_metadata(call.from, [&](wire::NodeMetadata& md) { md.display_name = name; });
}

asio::awaitable<void> take_forget(std::shared_ptr<AdminNeeds> state, PeerCall call) {
    auto node = running_node(*state);
    if (!node) co_return;
    const auto& m = *call.message.get_if<pm::PeerForgetNode>();
    log::info(kAdminTarget, "received PeerForgetNode - disconnecting peer",
              {{"node", m.node_id.to_string()}, {"peer_address", m.peer_address.value_or("None")}});
    // No member can make another leave: a node leaves on its own remove_node alone. Told to
    // forget itself, it disconnects nothing (the remover sends that to the node it removes).
    if (m.node_id != node->node_id()) co_await forget_peer(state, node, m.node_id, m.peer_address);
}

asio::awaitable<void> take_commands(std::shared_ptr<AdminNeeds> state, PeerCall call) {
    auto node = running_node(*state);
    if (!node) co_return;
    co_await apply_commands_here(state, node, call.message.get_if<pm::PeerUpdateNodeCommands>()->commands);
}

asio::awaitable<void> note_commands(std::shared_ptr<AdminNeeds> state, PeerCall call) {
    auto node = running_node(*state);
    if (!node) co_return;
    auto commands = call.message.get_if<pm::PeerNodeCommandsAnnounce>()->commands;
    node->update_peer_metadata(call.from, [&](wire::NodeMetadata& md) { md.commands = commands; });
}

asio::awaitable<void> take_defaults(std::shared_ptr<AdminNeeds> state, PeerCall call) {
    auto node = running_node(*state);
    if (!node) co_return;
    const auto& m = *call.message.get_if<pm::PeerUpdateNodeDefaults>();
    co_await apply_defaults_here(state, node, m.default_pty_shell, m.default_session_user);
}

asio::awaitable<void> note_defaults(std::shared_ptr<AdminNeeds> state, PeerCall call) {
    auto node = running_node(*state);
    if (!node) co_return;
    const auto& m = *call.message.get_if<pm::PeerNodeDefaultsAnnounce>();
    auto shell = m.default_pty_shell;
    auto user = m.default_session_user;
    node->update_peer_metadata(call.from, [&](wire::NodeMetadata& md) {
        md.default_pty_shell = shell;
        md.default_session_user = user;
    });
}

// The acknowledgement of an action this node asked `call.from` for.
template <typename Ack, AckKind kind>
asio::awaitable<void> take_ack(std::shared_ptr<AdminNeeds> state, PeerCall call) {
    const auto& m = *call.message.get_if<Ack>();
    if (auto node = running_node(*state)) deliver_ack(*node, kind, call.from, m.ok, m.message);
    co_return;
}

asio::awaitable<void> take_preferences(std::shared_ptr<AdminNeeds> state, PeerCall call) {
    co_await apply_synced_preferences(state, call.message.get_if<pm::SyncClusterPreferences>()->preferences);
}

asio::awaitable<void> take_daemon_binary(std::shared_ptr<AdminNeeds> state, PeerCall call) {
    auto node = running_node(*state);
    if (!node) co_return;
    const auto& m = *call.message.get_if<pm::UpdateDaemon>();
    log::info(kAdminTarget, "update_daemon: received binary from peer",
              {{"peer", call.from.to_string()}, {"platform", m.platform}, {"size", m.binary.size()}});
    auto answer = [node, from = call.from](bool ok, std::string text) -> asio::awaitable<void> {
        node->send_to(from, wire::PeerMessage(pm::UpdateDaemonAck{ok, std::move(text)}));
        co_return;
    };
    std::string binary(m.binary.begin(), m.binary.end());
    state->tasks->spawn(co_await asio::this_coro::executor,
                        update::daemon_update_task(state->stop, m.platform, std::move(binary), std::move(answer)),
                        TaskScope::Work::request);
}

using Serve = asio::awaitable<void> (*)(std::shared_ptr<AdminNeeds>, PeerCall);

PeerServers::Server given(NeedsOf<AdminNeeds> needs, Serve serve) {
    return [needs, serve](PeerCall call) {
        auto state = std::make_shared<AdminNeeds>(needs());
        return serve(std::move(state), std::move(call));
    };
}

}  // namespace

void register_admin_peer_servers(PeerServers& servers, NeedsOf<AdminNeeds> needs) {
    using K = wire::PeerMessage::Kind;
    constexpr std::string_view owner = "cluster_admin";
    servers.add(K::PeerRenameNode, owner, given(needs, take_rename));
    servers.add(K::PeerDisplayNameUpdate, owner, given(needs, note_display_name));
    servers.add(K::PeerForgetNode, owner, given(needs, take_forget));
    servers.add(K::PeerUpdateNodeCommands, owner, given(needs, take_commands));
    servers.add(K::PeerNodeCommandsAnnounce, owner, given(needs, note_commands));
    servers.add(K::PeerUpdateNodeDefaults, owner, given(needs, take_defaults));
    servers.add(K::PeerNodeDefaultsAnnounce, owner, given(needs, note_defaults));
    servers.add(K::RestartNodeAck, owner, given(needs, Serve(take_ack<pm::RestartNodeAck, AckKind::restart>)));
    servers.add(K::EnableTlsAck, owner, given(needs, Serve(take_ack<pm::EnableTlsAck, AckKind::tls>)));
    servers.add(K::SetTunnelEnabledAck, owner, given(needs, Serve(take_ack<pm::SetTunnelEnabledAck, AckKind::tunnel>)));
    servers.add(K::UpdateDaemonAck, owner, given(needs, Serve(take_ack<pm::UpdateDaemonAck, AckKind::daemon_update>)));
    servers.add(K::SelfUpdateFromUrlAck, owner,
                given(needs, Serve(take_ack<pm::SelfUpdateFromUrlAck, AckKind::self_update>)));
    servers.add(K::SyncClusterPreferences, owner, given(needs, take_preferences));
    servers.add(K::UpdateDaemon, owner, given(needs, take_daemon_binary));
}

}  // namespace velk::cluster::admin
