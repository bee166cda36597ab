#include "daemon/rpc/node_routing.hpp"

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/rpc/message_codec.hpp"

namespace velk::rpc {

std::string node_label(const ClusterLink& cluster) {
    if (!cluster.is_clustered()) return "standalone";
    auto own = cluster.own_node_id();
    return own ? own->to_string() : "standalone";
}

std::string node_label(const DaemonContext& state) { return node_label(*state.cluster); }

wire::ServerMessage invalid_node_id_error() { return error_message(std::string(kInvalidNodeId)); }

TaskTarget resolve_task_target(const ClusterLink& cluster, const std::optional<std::string>& node_id) {
    if (!node_id || !cluster.is_clustered()) return {};
    auto id = Uuid::try_parse(*node_id);
    if (!id) return {TaskTarget::Kind::invalid, {}};
    if (id == cluster.own_node_id()) return {};
    return {TaskTarget::Kind::remote, *id};
}

HostTarget resolve_host_target(const ClusterLink& cluster, const std::optional<Uuid>& node_id) {
    if (!cluster.is_clustered()) return {std::nullopt, "standalone"};
    auto own = cluster.own_node_id();
    if (node_id && node_id != own) return {*node_id, {}};
    return {std::nullopt, node_label(cluster)};
}

NotesTarget resolve_notes_target(const ClusterLink& cluster, const std::optional<std::string>& node_id) {
    if (!cluster.is_clustered()) {
        if (!node_id) return {};
        // A cluster member without peers still answers for its own id.
        if (auto self = cluster.node_id(); !self.is_nil() && Uuid::try_parse(*node_id) == self) return {};
        return {NotesTarget::Kind::refused, {}, std::string(kNotesNotClustered)};
    }
    if (!node_id) return {};
    auto id = Uuid::try_parse(*node_id);
    if (!id) return {NotesTarget::Kind::refused, {}, std::string(kInvalidNodeId)};
    if (id == cluster.own_node_id()) return {};
    return {NotesTarget::Kind::remote, *id, {}};
}

std::optional<Uuid> resolve_diagnostics_target(const ClusterLink& cluster, const std::optional<std::string>& node_id) {
    if (!node_id || !cluster.is_clustered()) return std::nullopt;
    auto id = Uuid::try_parse(*node_id);
    if (!id || id == cluster.own_node_id()) return std::nullopt;
    return id;
}

}  // namespace velk::rpc
