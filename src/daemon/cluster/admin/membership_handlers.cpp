#include "daemon/cluster/admin/membership_handlers.hpp"

#include "daemon/cluster/admin/admin_node.hpp"
#include "daemon/cluster/admin/node_settings.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/core/log.hpp"
#include "daemon/rpc/audit.hpp"
#include "daemon/rpc/client_endpoint.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace velk::cluster::admin {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RemoveNode>> remove_node(std::shared_ptr<AdminNeeds> state,
                                                                                      std::string node_id) {
    auto removed = Uuid::try_parse(node_id);
    if (!removed) co_return action_ack("remove_node", false, "invalid node_id format");
    log::info(kAdminTarget, "remove_node: received request", {{"node_id", removed->to_string()}});
    auto node = running_node(*state);
    if (!node) throw Error(kNotClustered);
    const Uuid own = node->node_id();
    if (*removed == own) {
        auto error = co_await leave_cluster(state, node);
        if (!error.empty()) co_return action_ack("remove_node", false, "failed to save config: " + error);
        rpc::write_audit_event(audit_log(*state), "cluster_node_removed", std::nullopt, own.to_string());
        co_return action_ack("remove_node", true, "Left cluster - all peers disconnected");
    }
    // The address it is dialled at, by which the others drop it from their peers: a link it
    // opened from some source address names none.
    std::optional<std::string> link_address;
    for (const auto& view : node->peer_views())
        if (view.node_id == *removed) link_address = view.dial_addr;
    // Records the removed node owned leave the replicated state everywhere. A peer still linked
    // to it refuses a removal of its sessions from any other node, but drops them all itself once
    // told to forget it.
    // Stored first: a removal config.toml does not hold would dial the member again at the next start.
    auto unconfigured = co_await unconfigure_peer(state, node, *removed, link_address);
    if (!unconfigured.error.empty())
        co_return action_ack("remove_node", false, "failed to save config: " + unconfigured.error);
    co_await node->remove_member(*removed, true);
    // Kept, and told with this node's settings: a member away now hears of it at its next link.
    node->member_changes().removed_here(*removed, now_utc());
    node->keep_member_changes();
    node->broadcast(wire::PeerMessage(pm::PeerForgetNode{*removed, link_address}));
    node->send_to(*removed, wire::PeerMessage(pm::PeerForgetNode{own, std::nullopt}));
    co_await drop_peer(state, node, *removed, unconfigured, std::chrono::seconds(1));
    rpc::write_audit_event(audit_log(*state), "cluster_node_removed", std::nullopt, removed->to_string());
    // Removal revokes: the token the removed member holds admits nobody from now on.
    const std::string short_id = removed->to_string().substr(0, 8);
    auto token_error = co_await replace_cluster_token(state, node, *removed);
    if (!token_error.empty())
        co_return action_ack(
            "remove_node", false,
            "Peer " + short_id + " removed from cluster, but its cluster token could not be replaced: " + token_error);
    co_return action_ack("remove_node", true, "Peer " + short_id + " removed from cluster");
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RenameNode>> rename_node(std::shared_ptr<AdminNeeds> state,
                                                                                      Uuid node_id, std::string name) {
    log::info(kAdminTarget, "rename_node: received request", {{"node_id", node_id.to_string()}, {"new_name", name}});
    auto node = running_node(*state);
    if (!node) throw Error("cluster mode not enabled");
    if (node_id != node->node_id()) throw Error(not_this_node(node_id));
    auto error = co_await rename_here(state, node, name);
    if (!error.empty()) throw Error("failed to save config: " + error);
    log::info(kAdminTarget, "rename_node: node renamed successfully",
              {{"node_id", node_id.to_string()}, {"new_name", name}});
    co_return action_ack("rename_node", true, "Node renamed to \"" + name + "\"");
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::TriggerSync>> trigger_sync(
    std::shared_ptr<AdminNeeds> state) {
    log::info(kAdminTarget, "trigger_sync: received request");
    auto node = running_node(*state);
    if (!node) throw Error(kNotClustered);
    node->broadcast_snapshot();
    co_return action_ack("trigger_sync", true, "snapshot broadcast sent to all peers");
}

}  // namespace velk::cluster::admin
