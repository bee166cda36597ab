#pragma once
// The agent documents and assets domain as the daemon runs it.
#include <memory>

#include "daemon/agent_docs/agent_doc_needs.hpp"
#include "daemon/agent_docs/scope_root.hpp"
#include "daemon/core/daemon_module.hpp"

namespace velk::agent_docs {

// `projects` finds a project's working directory on this node; when empty, the projects of the
// node's database are looked up.
std::unique_ptr<DaemonModule> make_agent_docs_module(NeedsOf<AgentDocNeeds> needs, ProjectRootLookup projects = {});

}  // namespace velk::agent_docs
