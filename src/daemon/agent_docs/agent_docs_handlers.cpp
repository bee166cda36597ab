/*
 * Answers the client requests about agent documents and assets. Each registered handler puts its
 * needs in a shared state, picks a project lookup and awaits one coroutine, which runs the store
 * and file work as a job through run_blocking and returns its reply. Saves and deletes then
 * replicate the change to the cluster, but only when the reply reports success. Requests that
 * touch files first resolve the scope's root on this node, and those that read stored records
 * refuse early when there is no database.
 */
#include "daemon/agent_docs/agent_docs_handlers.hpp"

#include "daemon/agent_docs/agent_asset_service.hpp"
#include "daemon/agent_docs/agent_doc_service.hpp"
#include "daemon/agent_docs/agent_doc_store.hpp"
#include "daemon/agent_docs/replication.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/project_roots.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/node_routing.hpp"

namespace velk::agent_docs {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

namespace {

// Shared by the document and asset handlers, which wrap them in doc_error and asset_error
// respectively.
constexpr const char* kNoDatabase = "no database on this node";
constexpr const char* kNoProject = "project not found on this node";

// Runs `fn` through run_blocking and hands back its result. `fn` is moved away, so a job has to
// own what it uses; the jobs here capture by value for that reason.
template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn>> blocking(Fn fn) {
    std::invoke_result_t<Fn> reply = co_await run_blocking(std::move(fn));
    co_return reply;
}

// --- documents

asio::awaitable<wire::Answer<K::ListAgentDocs>> list_docs(std::shared_ptr<AgentDocNeeds> state) {
    if (!state->database) co_return doc_error(kNoDatabase);
    auto job = [db = state->database] { return handle_list_agent_docs(*db); };
    co_return co_await blocking(std::move(job));
}

asio::awaitable<wire::Answer<K::SaveAgentDoc>> save_doc(std::shared_ptr<AgentDocNeeds> state,
                                                        cm::SaveAgentDoc request) {
    if (!state->database) co_return doc_error(kNoDatabase);
    // mutable lets the captured document be moved on into the handler; in a const lambda the
    // std::move would make a copy.
    auto job = [db = state->database, doc = std::move(request.doc)]() mutable {
        return handle_save_agent_doc(*db, std::move(doc));
    };
    auto reply = co_await blocking(std::move(job));
    // An error reply skips replication. The id comes from the saved record in the reply, as
    // request.doc has been moved from by now. The client gets its answer after this await has
    // finished.
    if (const auto* saved = reply.get_if<sm::AgentDocSaved>())
        co_await replicate_agent_doc_upsert(*state->cluster, *state->database, state->row_writes, saved->doc.id);
    co_return reply;
}

asio::awaitable<wire::Answer<K::DeleteAgentDoc>> delete_doc(std::shared_ptr<AgentDocNeeds> state, Uuid id) {
    if (!state->database) co_return doc_error(kNoDatabase);
    auto job = [db = state->database, id] { return handle_delete_agent_doc(*db, id); };
    auto reply = co_await blocking(std::move(job));
    // `id` was copied into the job, so it is still valid here. A refused delete is not passed on
    // to the cluster.
    if (reply.get_if<sm::AgentDocDeleted>())
        co_await replicate_agent_doc_removal(*state->cluster, *state->database, state->row_writes, id);
    co_return reply;
}

// There is no database check, because the search itself uses just the configuration, the project
// lookup and the files under the root.
asio::awaitable<wire::Answer<K::DiscoverAgentDocs>> discover_docs(std::shared_ptr<AgentDocNeeds> state,
                                                                  cm::DiscoverAgentDocs request,
                                                                  ProjectRootLookup projects) {
    const std::string label = rpc::node_label(*state->cluster);
    // The label and the configuration are fetched before the job starts, so the job works with one
    // configuration from beginning to end and does not touch `state`.
    auto job = [config = state->config->get(), projects, label,
                scope = request.scope]() -> wire::Answer<K::DiscoverAgentDocs> {
        auto root = resolve_agent_scope_root(scope, *config, projects);
        if (!root) return doc_error(kNoProject);
        return find_agent_doc_files(scope, label, *root);
    };
    co_return co_await blocking(std::move(job));
}

// Status and apply: the document first, then its scope's root on this node.
template <typename T, typename Serve>
asio::awaitable<wire::AnswerTo<T>> with_doc(std::shared_ptr<AgentDocNeeds> state, T request, ProjectRootLookup projects,
                                            Serve serve) {
    const std::string label = rpc::node_label(*state->cluster);
    if (!state->database) co_return doc_error(kNoDatabase);
    // project_roots is dereferenced here, so the job holds its own copy and is not affected by
    // later changes to the original.
    auto job = [db = state->database, config = state->config->get(), projects, label, roots = *state->project_roots,
                request = std::move(request), serve]() -> wire::AnswerTo<T> {
        std::optional<wire::AgentDocRecord> doc;
        // Only the load is guarded. It turns a store failure into a reply, whereas a throw from
        // resolving the root or from `serve` leaves the job as an exception.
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

asio::awaitable<wire::Answer<K::GetAgentDocStatus>> doc_status(std::shared_ptr<AgentDocNeeds> state,
                                                               cm::GetAgentDocStatus request,
                                                               ProjectRootLookup projects) {
    // Takes the same five arguments as the apply version so that with_doc can call either. Status
    // makes no use of the request or the recorded owner.
    auto serve = [](const std::string& label, const wire::AgentDocRecord& doc, const std::string& root,
                    const cm::GetAgentDocStatus&,
                    std::optional<RecordedOwner>) { return compute_agent_doc_status(label, doc, root); };
    co_return co_await with_doc(state, std::move(request), std::move(projects), serve);
}

asio::awaitable<wire::Answer<K::ApplyAgentDoc>> apply_doc(std::shared_ptr<AgentDocNeeds> state,
                                                          cm::ApplyAgentDoc request, ProjectRootLookup projects) {
    // r.targets is the optional choice of target keys. made_with goes along so that the write can
    // refuse a root that belongs to another account.
    auto serve = [](const std::string& label, const wire::AgentDocRecord& doc, const std::string& root,
                    const cm::ApplyAgentDoc& r, std::optional<RecordedOwner> made_with) {
        return write_agent_doc_targets(label, doc, root, r.targets, made_with);
    };
    co_return co_await with_doc(state, std::move(request), std::move(projects), serve);
}

// --- assets

asio::awaitable<wire::Answer<K::ListAgentAssets>> list_assets(std::shared_ptr<AgentDocNeeds> state) {
    if (!state->database) co_return asset_error(kNoDatabase);
    auto job = [db = state->database] { return handle_list_agent_assets(*db); };
    co_return co_await blocking(std::move(job));
}

asio::awaitable<wire::Answer<K::SaveAgentAsset>> save_asset(std::shared_ptr<AgentDocNeeds> state,
                                                            cm::SaveAgentAsset request) {
    if (!state->database) co_return asset_error(kNoDatabase);
    // Unlike in save_doc the request is not moved on, so this lambda needs no mutable.
    auto job = [db = state->database, request = std::move(request)] { return handle_save_agent_asset(*db, request); };
    auto reply = co_await blocking(std::move(job));
    // The id is read from the reply, since the request was moved into the job.
    if (const auto* saved = reply.get_if<sm::AgentAssetSaved>())
        co_await replicate_agent_asset_upsert(*state->cluster, *state->database, state->row_writes, saved->asset.id);
    co_return reply;
}

asio::awaitable<wire::Answer<K::DeleteAgentAsset>> delete_asset(std::shared_ptr<AgentDocNeeds> state, Uuid id) {
    if (!state->database) co_return asset_error(kNoDatabase);
    auto job = [db = state->database, id] { return handle_delete_agent_asset(*db, id); };
    auto reply = co_await blocking(std::move(job));
    // Replicates on AgentAssetDeleted alone; an error reply goes back with the cluster untouched.
    if (reply.get_if<sm::AgentAssetDeleted>())
        co_await replicate_agent_asset_removal(*state->cluster, *state->database, state->row_writes, id);
    co_return reply;
}

// Like document discovery, this works from the scope in the request and does not ask for a
// database first.
asio::awaitable<wire::Answer<K::DiscoverAgentAssets>> discover_assets(std::shared_ptr<AgentDocNeeds> state,
                                                                      cm::DiscoverAgentAssets request,
                                                                      ProjectRootLookup projects) {
    const std::string label = rpc::node_label(*state->cluster);
    auto job = [config = state->config->get(), projects, label,
                scope = request.scope]() -> wire::Answer<K::DiscoverAgentAssets> {
        auto root = resolve_agent_scope_root(scope, *config, projects);
        if (!root) return asset_error(kNoProject);
        return find_agent_asset_files(label, scope, *root);
    };
    co_return co_await blocking(std::move(job));
}

// The scope comes with the request, so no record has to be loaded to find the root. The database
// is still required, because compute_agent_asset_status is given it along with the root.
asio::awaitable<wire::Answer<K::GetAgentAssetStatus>> asset_status(std::shared_ptr<AgentDocNeeds> state,
                                                                   cm::GetAgentAssetStatus request,
                                                                   ProjectRootLookup projects) {
    const std::string label = rpc::node_label(*state->cluster);
    if (!state->database) co_return asset_error(kNoDatabase);
    auto job = [db = state->database, config = state->config->get(), projects, label,
                scope = request.scope]() -> wire::Answer<K::GetAgentAssetStatus> {
        auto root = resolve_agent_scope_root(scope, *config, projects);
        if (!root) return asset_error(kNoProject);
        return compute_agent_asset_status(*db, label, scope, *root);
    };
    co_return co_await blocking(std::move(job));
}

asio::awaitable<wire::Answer<K::ApplyAgentAssets>> apply_assets(std::shared_ptr<AgentDocNeeds> state,
                                                                cm::ApplyAgentAssets request,
                                                                ProjectRootLookup projects) {
    const std::string label = rpc::node_label(*state->cluster);
    if (!state->database) co_return asset_error(kNoDatabase);
    // An empty request succeeds with an empty result. The check must stay ahead of the job, where
    // ids.front() on an empty vector would be undefined.
    if (request.ids.empty()) co_return sm::AgentAssetsApplied{label, {}};
    auto job = [db = state->database, config = state->config->get(), projects, label, roots = *state->project_roots,
                ids = std::move(request.ids)]() -> wire::Answer<K::ApplyAgentAssets> {
        // The first asset is loaded up front as a probe of the whole request. With ids A and B, a
        // missing A answers "asset not found" and B is not applied, even if it exists.
        std::optional<wire::AgentAssetRecord> first;
        try {
            first = db_load_agent_asset(*db, ids.front());
        } catch (const std::exception& e) {
            return asset_error("failed to load asset: " + outer_message(e));
        }
        if (!first) return asset_error("asset not found");
        // This and made_with capture the job's locals by reference, so they must not be kept
        // beyond the apply_agent_assets call.
        ScopeRootFn scope_root = [&](const wire::AgentDocScope& scope) {
            return resolve_agent_scope_root(scope, *config, projects);
        };
        // Checks the first asset's scope alone. The others may have different scopes, which is why
        // the resolver itself is passed on instead of one root.
        if (!scope_root(first->scope)) return asset_error(kNoProject);
        ScopeMadeWithFn made_with = [&](const wire::AgentDocScope& scope, const std::string& root) {
            return scope_made_with(scope, root, roots);
        };
        return apply_agent_assets(*db, label, ids, scope_root, made_with);
    };
    co_return co_await blocking(std::move(job));
}

// The handler of one request: `serve` with the asking request and where projects are found
// (the module's lookup, else the database's).
template <typename Serve>
auto doc_handler(const ProjectRootLookup& projects, Serve serve) {
    using Answering =
        std::invoke_result_t<Serve, std::shared_ptr<AgentDocNeeds>, const rpc::Request&, ProjectRootLookup>;
    // The lambda is a coroutine, so it reads `projects` and `serve` through its closure, which
    // must stay alive until the coroutine ends. `given` and `req` are parameters and live in the
    // coroutine frame, so the reference to `req` handed to `serve` holds during the await.
    return [projects, serve](AgentDocNeeds given, rpc::Request req) -> Answering {
        auto state = std::make_shared<AgentDocNeeds>(std::move(given));
        // An empty lookup is replaced for each request, using the database of that request's
        // needs.
        ProjectRootLookup lookup = projects ? projects : database_project_roots(state->database);
        co_return co_await serve(state, req, std::move(lookup));
    };
}

}  // namespace

void register_agent_doc_handlers(rpc::HandlerTable& table, NeedsOf<AgentDocNeeds> needs,
                                 const ProjectRootLookup& projects) {
    using S = std::shared_ptr<AgentDocNeeds>;
    using R = const rpc::Request&;
    using P = ProjectRootLookup;
    // Each entry pairs a kind with the message type that as<> extracts, and the two must agree.
    // The small lambdas are not coroutines: they pull the message out of the request at once and
    // pass it by value, so the coroutine they start keeps no reference to the request.
    auto handlers = table.of(std::move(needs));
    handlers.add<K::ListAgentDocs>(doc_handler(projects, [](S s, R r, P) { return list_docs(s); }));
    handlers.add<K::SaveAgentDoc>(
        doc_handler(projects, [](S s, R r, P) { return save_doc(s, r.as<cm::SaveAgentDoc>()); }));
    handlers.add<K::DeleteAgentDoc>(
        doc_handler(projects, [](S s, R r, P) { return delete_doc(s, r.as<cm::DeleteAgentDoc>().id); }));
    // Requests that need a scope's root take the lookup as `p` and move it on; the list, save and
    // delete entries ignore it.
    handlers.add<K::DiscoverAgentDocs>(doc_handler(
        projects, [](S s, R r, P p) { return discover_docs(s, r.as<cm::DiscoverAgentDocs>(), std::move(p)); }));
    handlers.add<K::GetAgentDocStatus>(doc_handler(
        projects, [](S s, R r, P p) { return doc_status(s, r.as<cm::GetAgentDocStatus>(), std::move(p)); }));
    handlers.add<K::ApplyAgentDoc>(
        doc_handler(projects, [](S s, R r, P p) { return apply_doc(s, r.as<cm::ApplyAgentDoc>(), std::move(p)); }));
    handlers.add<K::ListAgentAssets>(doc_handler(projects, [](S s, R r, P) { return list_assets(s); }));
    handlers.add<K::SaveAgentAsset>(
        doc_handler(projects, [](S s, R r, P) { return save_asset(s, r.as<cm::SaveAgentAsset>()); }));
    handlers.add<K::DeleteAgentAsset>(
        doc_handler(projects, [](S s, R r, P) { return delete_asset(s, r.as<cm::DeleteAgentAsset>().id); }));
    handlers.add<K::DiscoverAgentAssets>(doc_handler(
        projects, [](S s, R r, P p) { return discover_assets(s, r.as<cm::DiscoverAgentAssets>(), std::move(p)); }));
    handlers.add<K::GetAgentAssetStatus>(doc_handler(
        projects, [](S s, R r, P p) { return asset_status(s, r.as<cm::GetAgentAssetStatus>(), std::move(p)); }));
    handlers.add<K::ApplyAgentAssets>(doc_handler(
        projects, [](S s, R r, P p) { return apply_assets(s, r.as<cm::ApplyAgentAssets>(), std::move(p)); }));
}

}  // namespace velk::agent_docs
