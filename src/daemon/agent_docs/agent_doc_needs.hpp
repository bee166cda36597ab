#pragma once
// What the agent document and asset requests and their replicated records reach of the daemon.
#include <memory>

#include "daemon/core/module_needs.hpp"

namespace velk {
class ClusterLink;
class ProjectRoots;
class SharedConfig;
namespace db {
class Database;
}
}  // namespace velk

namespace velk::agent_docs {

class AgentDocRowWrites;

struct AgentDocNeeds {
    std::shared_ptr<SharedConfig> config;
    // Absent when no database is open: the requests then say so.
    std::shared_ptr<db::Database> database;
    // Where saves and deletes replicate to, and the node's label.
    std::shared_ptr<ClusterLink> cluster;
    // Who owns each project's folder, for the files a document is written to.
    std::shared_ptr<ProjectRoots> project_roots;
    // The writes of the stored documents that follow the replicated state, one at a time.
    std::shared_ptr<AgentDocRowWrites> row_writes;
};

}  // namespace velk::agent_docs
