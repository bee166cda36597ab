/*
 * Turns the node id a request carries into a decision to serve it here, forward it or refuse it,
 * without contacting any node. The resolve functions compare that id with a self id passed in by
 * the caller, while names_other_node gets it from own_node. Ids that arrive as text go through
 * Uuid::try_parse, and the rules differ in what a failed parse means.
 */
#include "daemon/rpc/node_routing.hpp"

#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/rpc/message_codec.hpp"

namespace velk::rpc {

std::string node_label(const ClusterLink& cluster) {
    if (!cluster.is_clustered()) return "standalone";
    auto own = cluster.own_node_id();
    return own ? own->to_string() : "standalone";
}

Uuid own_node(const ClusterLink& cluster, const SharedConfig* shared) {
    if (auto id = cluster.node_id(); !id.is_nil()) return id;
    auto config = shared ? shared->get() : nullptr;
    if (config && config->cluster && config->cluster->node_id) return *config->cluster->node_id;
    return Uuid();
}

bool names_other_node(const ClusterLink& cluster, const SharedConfig* config, std::string_view target) {
    auto id = Uuid::try_parse(target);
    // With no id running or configured, own_node is nil, so any valid UUID but the nil one counts
    // as another node.
    return id && *id != own_node(cluster, config);
}

wire::ServerMessage invalid_node_id_error() { return error_message(std::string(kInvalidNodeId)); }

TaskTarget resolve_task_target(const ClusterLink& cluster, const Uuid& self,
                               const std::optional<std::string>& node_id) {
    if (!node_id) return {};
    auto id = Uuid::try_parse(*node_id);
    // Only a clustered daemon rejects unreadable text; a well-formed foreign id is remote below
    // even when standalone.
    if (!id) return cluster.is_clustered() ? TaskTarget{TaskTarget::Kind::invalid, {}} : TaskTarget{};
    if (*id == self) return {};
    return {TaskTarget::Kind::remote, *id};
}

HostTarget resolve_host_target(const ClusterLink& cluster, const Uuid& self, const std::optional<Uuid>& node_id) {
    if (node_id && *node_id != self) return {*node_id, {}};
    return {std::nullopt, node_label(cluster)};
}

NotesTarget resolve_notes_target(const ClusterLink& cluster, const Uuid& self,
                                 const std::optional<std::string>& node_id) {
    if (!node_id) return {};
    auto id = Uuid::try_parse(*node_id);
    if (!cluster.is_clustered()) {
        // A cluster member without peers still answers for its own id.
        if (!self.is_nil() && id == self) return {};
        return {NotesTarget::Kind::refused, {}, std::string(kNotesNotClustered)};
    }
    // Tested after the cluster check, so outside a cluster bad text gets the not-clustered refusal
    // instead.
    if (!id) return {NotesTarget::Kind::refused, {}, std::string(kInvalidNodeId)};
    if (*id == self) return {};
    return {NotesTarget::Kind::remote, *id, {}};
}

std::optional<Uuid> resolve_diagnostics_target(const Uuid& self, const std::optional<std::string>& node_id) {
    if (!node_id) return std::nullopt;
    auto id = Uuid::try_parse(*node_id);
    if (!id || *id == self) return std::nullopt;
    return id;
}

}  // namespace velk::rpc
