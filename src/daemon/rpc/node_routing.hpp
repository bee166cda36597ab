#pragma once
// The rules that decide where a request naming a node runs: here, on the named node, or
// nowhere (refused). Each request family uses one rule; they differ in how strict they are. A
// node that is not this one is never served here: outside a cluster the forward then fails in
// the family's words, and nothing is touched.
#include <optional>
#include <string>
#include <string_view>

#include "util/uuid.hpp"
#include "wire/server_message.hpp"

namespace velk {
class ClusterLink;
class SharedConfig;
}  // namespace velk

namespace velk::rpc {

// How a reply names the node that served it: "standalone" outside a cluster, else this node's id.
std::string node_label(const ClusterLink& cluster);

// This node's id as its clients are shown it: the running cluster node's, else the configured
// one, else the nil id.
Uuid own_node(const ClusterLink& cluster, const SharedConfig* config);

// Whether `target`, a node id as the client wrote it, names a node other than this one; a text
// that is no node id names none.
bool names_other_node(const ClusterLink& cluster, const SharedConfig* config, std::string_view target);
inline constexpr std::string_view kRemoteWhileStandalone = "target node is remote but this daemon is standalone";
inline constexpr std::string_view kProjectElsewhereWhileStandalone =
    "project lives on another node but this daemon is standalone";

// Error "invalid node_id: expected a UUID".
wire::ServerMessage invalid_node_id_error();
inline constexpr std::string_view kInvalidNodeId = "invalid node_id: expected a UUID";
inline constexpr std::string_view kNotesNotClustered =
    "cannot route Notes to an explicit node while this daemon is not clustered";

// Task requests: outside a cluster a text that is no node id runs here.
struct TaskTarget {
    enum class Kind { local, remote, invalid } kind = Kind::local;
    Uuid node;  // remote only
};
TaskTarget resolve_task_target(const ClusterLink& cluster, const Uuid& self, const std::optional<std::string>& node_id);

// Host requests (the field is already a UUID): run here under `label`, or forward to `remote`.
struct HostTarget {
    std::optional<Uuid> remote;
    std::string label;  // local only
};
HostTarget resolve_host_target(const ClusterLink& cluster, const Uuid& self, const std::optional<Uuid>& node_id);

// Notes requests: an explicit node outside a cluster is refused.
struct NotesTarget {
    enum class Kind { local, remote, refused } kind = Kind::local;
    Uuid node;            // remote only
    std::string refusal;  // refused only
};
NotesTarget resolve_notes_target(const ClusterLink& cluster, const Uuid& self,
                                 const std::optional<std::string>& node_id);

// ListOsUsers and GetDaemonLog: forwarded to another node named by a valid UUID; anything else
// is served here.
std::optional<Uuid> resolve_diagnostics_target(const Uuid& self, const std::optional<std::string>& node_id);

}  // namespace velk::rpc
