#include "daemon/agent_docs/agent_docs_module.hpp"

#include "daemon/agent_docs/agent_docs_handlers.hpp"
#include "daemon/agent_docs/replication.hpp"
#include "daemon/rpc/handler_table.hpp"

namespace velk::agent_docs {

namespace {

class AgentDocsModule final : public DaemonModule {
public:
    explicit AgentDocsModule(ProjectRootLookup projects) : projects_(std::move(projects)) {}

    std::string_view name() const override { return "agent_docs"; }

    void register_replication(ReplicatedRecords& records) override { register_agent_doc_replication(records); }

    void register_handlers(rpc::HandlerTable& table) override { register_agent_doc_handlers(table, projects_); }

private:
    ProjectRootLookup projects_;
};

}  // namespace

std::unique_ptr<DaemonModule> make_agent_docs_module(ProjectRootLookup projects) {
    return std::make_unique<AgentDocsModule>(std::move(projects));
}

}  // namespace velk::agent_docs
