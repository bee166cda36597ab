#include "daemon/cluster/admin/older_peer_relay.hpp"

#include "daemon/cluster/admin/admin_node.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/cluster/parts/forwarded_dispatch.hpp"
#include "daemon/core/log.hpp"
#include "daemon/rpc/replies.hpp"

namespace velk::cluster::admin {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace pm = wire::peer_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

namespace {

bool refused_as_not_forwardable(const rpc::Replies& replies) {
    if (replies.size() != 1) return false;
    const auto* e = replies.front().get_if<sm::Error>();
    return e && e->message == kNotForwardable;
}

bool sent(const std::shared_ptr<ClusterNode>& node, const Uuid& peer, wire::PeerMessage message) {
    return node && node->send_to(peer, std::move(message));
}

wire::Answer<K::UpdateNodeCommands> as_peer_message(const AdminNeeds& state, const cm::UpdateNodeCommands& r) {
    if (sent(running_node(state), r.node_id, wire::PeerMessage(pm::PeerUpdateNodeCommands{r.commands})))
        return action_ack("update_node_commands", true, "Node commands updated.");
    return action_ack("update_node_commands", false,
                      "failed to update node commands: peer not connected: " + r.node_id.to_string());
}

wire::Answer<K::UpdateNodeDefaults> as_peer_message(const AdminNeeds& state, const cm::UpdateNodeDefaults& r) {
    if (sent(running_node(state), r.node_id,
             wire::PeerMessage(pm::PeerUpdateNodeDefaults{r.default_pty_shell, r.default_session_user})))
        return action_ack("update_node_defaults", true, "Node defaults updated.");
    return action_ack("update_node_defaults", false,
                      "failed to update node defaults: peer not connected: " + r.node_id.to_string());
}

wire::Answer<K::RenameNode> as_peer_message(const AdminNeeds& state, const cm::RenameNode& r) {
    if (!sent(running_node(state), r.node_id, wire::PeerMessage(pm::PeerRenameNode{r.name})))
        return sm::Error{"peer not connected: " + r.node_id.to_string()};
    log::info(kAdminTarget, "rename_node: node renamed successfully",
              {{"node_id", r.node_id.to_string()}, {"new_name", r.name}});
    return action_ack("rename_node", true, "Node renamed to \"" + r.name + "\"");
}

}  // namespace

template <typename T>
rpc::EntryOptions sent_as_message_to_older_peers(NeedsOf<AdminNeeds> needs) {
    rpc::EntryOptions options;
    options.after_forward = [needs](std::shared_ptr<const rpc::ConnectionContext>, wire::ClientMessage request,
                                    rpc::Replies replies) -> asio::awaitable<rpc::Replies> {
        if (refused_as_not_forwardable(replies)) co_return as_peer_message(needs(), *request.get_if<T>()).messages();
        co_return replies;
    };
    return options;
}

template rpc::EntryOptions sent_as_message_to_older_peers<cm::RenameNode>(NeedsOf<AdminNeeds>);
template rpc::EntryOptions sent_as_message_to_older_peers<cm::UpdateNodeCommands>(NeedsOf<AdminNeeds>);
template rpc::EntryOptions sent_as_message_to_older_peers<cm::UpdateNodeDefaults>(NeedsOf<AdminNeeds>);

}  // namespace velk::cluster::admin
