#pragma once
// The twelve agent document and asset requests as this node serves them: checks of the node
// (database, project), the blocking work, replication of saves and deletes, and, for the
// requests that name a node, the hand-over to that node.
#include "daemon/agent_docs/agent_doc_needs.hpp"
#include "daemon/agent_docs/scope_root.hpp"

namespace velk::rpc {
class HandlerTable;
}

namespace velk::agent_docs {

// One handler each; exactly one reply: the request's own, AgentDocError or AgentAssetError.
// `projects` finds a project's working directory on this node (none: the database's records).
void register_agent_doc_handlers(rpc::HandlerTable& table, NeedsOf<AgentDocNeeds> needs,
                                 const ProjectRootLookup& projects);

}  // namespace velk::agent_docs
