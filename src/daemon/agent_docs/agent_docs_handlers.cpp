#include "daemon/agent_docs/agent_docs_handlers.hpp"

#include "daemon/agent_docs/agent_asset_service.hpp"
#include "daemon/agent_docs/agent_doc_service.hpp"
#include "daemon/agent_docs/agent_doc_store.hpp"
#include "daemon/agent_docs/replication.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/project_roots.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/rpc/node_routing.hpp"

namespace velk::agent_docs {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;
using wire::ServerMessage;

namespace {

constexpr const char* kNoDatabase = "no database on this node";
constexpr const char* kNoProject = "project not found on this node";

asio::awaitable<ServerMessage> ready(ServerMessage m) { co_return m; }

template <typename Fn>
asio::awaitable<ServerMessage> blocking(Fn fn) {
    ServerMessage reply = co_await run_blocking(std::move(fn));
    co_return reply;
}

// --- documents

asio::awaitable<ServerMessage> list_docs(std::shared_ptr<DaemonContext> state) {
    if (!state->database) co_return doc_error(kNoDatabase);
    auto job = [db = state->database] { return handle_list_agent_docs(*db); };
    co_return co_await blocking(std::move(job));
}

asio::awaitable<ServerMessage> save_doc(std::shared_ptr<DaemonContext> state, cm::SaveAgentDoc request) {
    if (!state->database) co_return doc_error(kNoDatabase);
    auto job = [db = state->database, doc = std::move(request.doc)]() mutable { return handle_save_agent_doc(*db, std::move(doc)); };
    ServerMessage reply = co_await blocking(std::move(job));
    if (const auto* saved = reply.get_if<sm::AgentDocSaved>())
        co_await replicate_agent_doc_upsert(*state->cluster, *state->database, saved->doc.id);
    co_return reply;
}

asio::awaitable<ServerMessage> delete_doc(std::shared_ptr<DaemonContext> state, Uuid id) {
    if (!state->database) co_return doc_error(kNoDatabase);
    auto job = [db = state->database, id] { return handle_delete_agent_doc(*db, id); };
    ServerMessage reply = co_await blocking(std::move(job));
    if (reply.get_if<sm::AgentDocDeleted>()) co_await replicate_agent_doc_removal(*state->cluster, *state->database, id);
    co_return reply;
}

asio::awaitable<ServerMessage> discover_docs(std::shared_ptr<DaemonContext> state, cm::DiscoverAgentDocs request,
                                             ProjectRootLookup projects) {
    const std::string label = rpc::node_label(*state->cluster);
    auto job = [config = state->config->get(), projects, label, scope = request.scope] {
        auto root = resolve_agent_scope_root(scope, *config, projects);
        if (!root) return doc_error(kNoProject);
        return find_agent_doc_files(scope, label, *root);
    };
    co_return co_await blocking(std::move(job));
}

// Status and apply: the document first, then its scope's root on this node.
template <typename T, typename Serve>
asio::awaitable<ServerMessage> with_doc(std::shared_ptr<DaemonContext> state, T request, ProjectRootLookup projects,
                                        Serve serve) {
    const std::string label = rpc::node_label(*state->cluster);
    if (!state->database) co_return doc_error(kNoDatabase);
    auto job = [db = state->database, config = state->config->get(), projects, label,
                roots = state->domains.get<ProjectRoots>(), request = std::move(request), serve]() -> ServerMessage {
        std::optional<wire::AgentDocRecord> doc;
        try {
            doc = db_load_agent_doc(*db, request.doc_id);
        } catch (const std::exception& e) {
            return doc_error("failed to load agent doc: " + outer_message(e));
        }
        if (!doc) return doc_error("agent doc " + request.doc_id.to_string() + " not found");
        auto root = resolve_agent_scope_root(doc->scope, *config, projects);
        if (!root) return doc_error(kNoProject);
        return serve(label, *doc, *root, request, scope_made_with(doc->scope, *root, roots));
    };
    co_return co_await blocking(std::move(job));
}

asio::awaitable<ServerMessage> doc_status(std::shared_ptr<DaemonContext> state, cm::GetAgentDocStatus request,
                                          ProjectRootLookup projects) {
    auto serve = [](const std::string& label, const wire::AgentDocRecord& doc, const std::string& root,
                    const cm::GetAgentDocStatus&, std::optional<RecordedOwner>) {
        return compute_agent_doc_status(label, doc, root);
    };
    co_return co_await with_doc(state, std::move(request), std::move(projects), serve);
}

asio::awaitable<ServerMessage> apply_doc(std::shared_ptr<DaemonContext> state, cm::ApplyAgentDoc request,
                                         ProjectRootLookup projects) {
    auto serve = [](const std::string& label, const wire::AgentDocRecord& doc, const std::string& root,
                    const cm::ApplyAgentDoc& r, std::optional<RecordedOwner> made_with) {
        return write_agent_doc_targets(label, doc, root, r.targets, made_with);
    };
    co_return co_await with_doc(state, std::move(request), std::move(projects), serve);
}

// --- assets

asio::awaitable<ServerMessage> list_assets(std::shared_ptr<DaemonContext> state) {
    if (!state->database) co_return asset_error(kNoDatabase);
    auto job = [db = state->database] { return handle_list_agent_assets(*db); };
    co_return co_await blocking(std::move(job));
}

asio::awaitable<ServerMessage> save_asset(std::shared_ptr<DaemonContext> state, cm::SaveAgentAsset request) {
    if (!state->database) co_return asset_error(kNoDatabase);
    auto job = [db = state->database, request = std::move(request)] { return handle_save_agent_asset(*db, request); };
    ServerMessage reply = co_await blocking(std::move(job));
    if (const auto* saved = reply.get_if<sm::AgentAssetSaved>())
        co_await replicate_agent_asset_upsert(*state->cluster, *state->database, saved->asset.id);
    co_return reply;
}

asio::awaitable<ServerMessage> delete_asset(std::shared_ptr<DaemonContext> state, Uuid id) {
    if (!state->database) co_return asset_error(kNoDatabase);
    auto job = [db = state->database, id] { return handle_delete_agent_asset(*db, id); };
    ServerMessage reply = co_await blocking(std::move(job));
    if (reply.get_if<sm::AgentAssetDeleted>()) co_await replicate_agent_asset_removal(*state->cluster, *state->database, id);
    co_return reply;
}

asio::awaitable<ServerMessage> discover_assets(std::shared_ptr<DaemonContext> state, cm::DiscoverAgentAssets request,
                                               ProjectRootLookup projects) {
    const std::string label = rpc::node_label(*state->cluster);
    auto job = [config = state->config->get(), projects, label, scope = request.scope] {
        auto root = resolve_agent_scope_root(scope, *config, projects);
        if (!root) return asset_error(kNoProject);
        return find_agent_asset_files(label, scope, *root);
    };
    co_return co_await blocking(std::move(job));
}

asio::awaitable<ServerMessage> asset_status(std::shared_ptr<DaemonContext> state, cm::GetAgentAssetStatus request,
                                            ProjectRootLookup projects) {
    const std::string label = rpc::node_label(*state->cluster);
    if (!state->database) co_return asset_error(kNoDatabase);
    auto job = [db = state->database, config = state->config->get(), projects, label,
                scope = request.scope] {
        auto root = resolve_agent_scope_root(scope, *config, projects);
        if (!root) return asset_error(kNoProject);
        return compute_agent_asset_status(*db, label, scope, *root);
    };
    co_return co_await blocking(std::move(job));
}

asio::awaitable<ServerMessage> apply_assets(std::shared_ptr<DaemonContext> state, cm::ApplyAgentAssets request,
                                            ProjectRootLookup projects) {
    const std::string label = rpc::node_label(*state->cluster);
    if (!state->database) co_return asset_error(kNoDatabase);
    if (request.ids.empty()) co_return ServerMessage(sm::AgentAssetsApplied{label, {}});
    auto job = [db = state->database, config = state->config->get(), projects, label,
                roots = state->domains.get<ProjectRoots>(), ids = std::move(request.ids)]() -> ServerMessage {
        std::optional<wire::AgentAssetRecord> first;
        try {
            first = db_load_agent_asset(*db, ids.front());
        } catch (const std::exception& e) {
            return asset_error("failed to load asset: " + outer_message(e));
        }
        if (!first) return asset_error("asset not found");
        ScopeRootFn scope_root = [&](const wire::AgentDocScope& scope) {
            return resolve_agent_scope_root(scope, *config, projects);
        };
        if (!scope_root(first->scope)) return asset_error(kNoProject);
        ScopeMadeWithFn made_with = [&](const wire::AgentDocScope& scope, const std::string& root) {
            return scope_made_with(scope, root, roots);
        };
        return apply_agent_assets(*db, label, ids, scope_root, made_with);
    };
    co_return co_await blocking(std::move(job));
}

}  // namespace

bool is_agent_doc_request(K kind) {
    switch (kind) {
        case K::ListAgentDocs: case K::SaveAgentDoc: case K::DeleteAgentDoc: case K::DiscoverAgentDocs:
        case K::GetAgentDocStatus: case K::ApplyAgentDoc: case K::ListAgentAssets: case K::SaveAgentAsset:
        case K::DeleteAgentAsset: case K::DiscoverAgentAssets: case K::GetAgentAssetStatus: case K::ApplyAgentAssets:
            return true;
        default:
            return false;
    }
}

// A plain function: g++ 12 mishandles switches inside coroutines.
asio::awaitable<ServerMessage> serve_agent_doc_request(std::shared_ptr<DaemonContext> state,
                                                       const wire::ClientMessage& m, const ProjectRootLookup& projects) {
    switch (m.kind()) {
        case K::ListAgentDocs: return list_docs(state);
        case K::SaveAgentDoc: return save_doc(state, *m.get_if<cm::SaveAgentDoc>());
        case K::DeleteAgentDoc: return delete_doc(state, m.get_if<cm::DeleteAgentDoc>()->id);
        case K::DiscoverAgentDocs: return discover_docs(state, *m.get_if<cm::DiscoverAgentDocs>(), projects);
        case K::GetAgentDocStatus: return doc_status(state, *m.get_if<cm::GetAgentDocStatus>(), projects);
        case K::ApplyAgentDoc: return apply_doc(state, *m.get_if<cm::ApplyAgentDoc>(), projects);
        case K::ListAgentAssets: return list_assets(state);
        case K::SaveAgentAsset: return save_asset(state, *m.get_if<cm::SaveAgentAsset>());
        case K::DeleteAgentAsset: return delete_asset(state, m.get_if<cm::DeleteAgentAsset>()->id);
        case K::DiscoverAgentAssets: return discover_assets(state, *m.get_if<cm::DiscoverAgentAssets>(), projects);
        case K::GetAgentAssetStatus: return asset_status(state, *m.get_if<cm::GetAgentAssetStatus>(), projects);
        case K::ApplyAgentAssets: return apply_assets(state, *m.get_if<cm::ApplyAgentAssets>(), projects);
        default: return ready(doc_error("not an agent document request"));
    }
}

}  // namespace velk::agent_docs
