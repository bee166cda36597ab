/*
 * Ties the agent documents domain to the daemon: one object keeps the needs accessor and the
 * project lookup and hands them on when the daemon registers replication and request handlers.
 */
#include "daemon/agent_docs/agent_docs_module.hpp"

#include "daemon/agent_docs/agent_docs_handlers.hpp"
#include "daemon/agent_docs/replication.hpp"
#include "daemon/rpc/handler_table.hpp"

namespace velk::agent_docs {

namespace {

class AgentDocsModule final : public DaemonModule {
public:
    AgentDocsModule(NeedsOf<AgentDocNeeds> needs, ProjectRootLookup projects)
        : needs_(needs), projects_(std::move(projects)) {}

    std::string_view name() const override { return "agent_docs"; }

    void register_replication(ReplicatedRecords& records) override { register_agent_doc_replication(records, needs_); }

    void register_handlers(rpc::HandlerTable& table) override { register_agent_doc_handlers(table, needs_, projects_); }

private:
    // Passed on uncalled: the replication code calls it again for every change or snapshot, so no
    // needs are captured at start-up.
    NeedsOf<AgentDocNeeds> needs_;
    ProjectRootLookup projects_;
};

}  // namespace

std::unique_ptr<DaemonModule> make_agent_docs_module(NeedsOf<AgentDocNeeds> needs, ProjectRootLookup projects) {
    return std::make_unique<AgentDocsModule>(needs, std::move(projects));
}

}  // namespace velk::agent_docs
