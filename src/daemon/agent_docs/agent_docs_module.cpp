#include "daemon/agent_docs/agent_docs_module.hpp"

#include "daemon/agent_docs/agent_docs_handlers.hpp"
#include "daemon/agent_docs/replication.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/rpc/handler_table.hpp"

namespace velk::agent_docs {

namespace {

namespace asio = boost::asio;
using K = wire::ClientMessage::Kind;

class AgentDocsModule final : public DaemonModule {
public:
    explicit AgentDocsModule(ProjectRootLookup projects) : projects_(std::move(projects)) {}

    std::string_view name() const override { return "agent_docs"; }

    void register_replication(ReplicatedRecords& records) override {
        register_agent_doc_replication(records);
    }

    void register_handlers(rpc::HandlerTable& table) override {
        auto projects = projects_;
        rpc::Handler handler = [projects](rpc::Request req) -> asio::awaitable<rpc::Replies> {
            ProjectRootLookup lookup =
                projects ? projects : database_project_roots(req.daemon->database);
            rpc::Replies out;
            out.push_back(co_await serve_agent_doc_request(req.daemon, req.message, lookup));
            co_return out;
        };
        table.add({K::ListAgentDocs, K::SaveAgentDoc, K::DeleteAgentDoc, K::DiscoverAgentDocs, K::GetAgentDocStatus,
                   K::ApplyAgentDoc, K::ListAgentAssets, K::SaveAgentAsset, K::DeleteAgentAsset,
                   K::DiscoverAgentAssets, K::GetAgentAssetStatus, K::ApplyAgentAssets},
                  handler);
    }

private:
    ProjectRootLookup projects_;
};

}  // namespace

std::unique_ptr<DaemonModule> make_agent_docs_module(ProjectRootLookup projects) {
    return std::make_unique<AgentDocsModule>(std::move(projects));
}

}  // namespace velk::agent_docs
