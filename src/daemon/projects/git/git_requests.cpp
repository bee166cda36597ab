/*
 * Connects the git and worktree request types to the functions that answer them. The template
 * serve_here is the handler for each registered type: it gathers what the work needs, then runs a
 * job through run_blocking that looks up the project and calls the serve overload for that type.
 * The coroutine waits for the job, so slow git runs and disk access stay out of it.
 */
#include "daemon/projects/git/git_requests.hpp"

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/project_roots.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/projects/git/git_actions.hpp"
#include "daemon/projects/git/git_status.hpp"
#include "daemon/projects/git/worktrees.hpp"
#include "daemon/projects/project_registry.hpp"
#include "daemon/projects/project_service.hpp"
#include "daemon/rpc/handler_table.hpp"

namespace velk::projects::git {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;
using Db = std::shared_ptr<db::Database>;
using Context = std::optional<GitProjectContext>;

namespace {

// The serve overloads share one parameter list so that serve_here can call any of them the same
// way; the ones that need no database leave that parameter unnamed.
wire::AnswerTo<cm::GitStatus> serve(const cm::GitStatus& r, const Context& c, const Db&) {
    return git_status(r.project_id, c);
}
wire::AnswerTo<cm::GitDiff> serve(const cm::GitDiff& r, const Context& c, const Db&) {
    return git_diff(r.project_id, c, r.path, r.staged);
}
wire::AnswerTo<cm::GitCommit> serve(const cm::GitCommit& r, const Context& c, const Db&) {
    return git_commit(r.project_id, c, r.message);
}
wire::AnswerTo<cm::GitPush> serve(const cm::GitPush& r, const Context& c, const Db&) {
    return git_push(r.project_id, c);
}
wire::AnswerTo<cm::GitPull> serve(const cm::GitPull& r, const Context& c, const Db&) {
    return git_pull(r.project_id, c);
}
wire::AnswerTo<cm::GitStage> serve(const cm::GitStage& r, const Context& c, const Db&) {
    return git_stage(r.project_id, c, r.paths);
}
wire::AnswerTo<cm::GitUnstage> serve(const cm::GitUnstage& r, const Context& c, const Db&) {
    return git_unstage(r.project_id, c, r.paths);
}
wire::AnswerTo<cm::ListWorktrees> serve(const cm::ListWorktrees& r, const Context& c, const Db& d) {
    return list_worktrees(r.project_id, c, d);
}
wire::AnswerTo<cm::CreateWorktree> serve(const cm::CreateWorktree& r, const Context& c, const Db& d) {
    return create_worktree(r.project_id, c, d, r.short_desc, r.base_ref);
}
wire::AnswerTo<cm::RemoveWorktree> serve(const cm::RemoveWorktree& r, const Context& c, const Db& d) {
    return remove_worktree(r.project_id, c, d, r.path, r.force);
}

// The handler of request `T`.
template <typename T>
asio::awaitable<wire::AnswerTo<T>> serve_here(ProjectNeeds state, rpc::Request req) {
    const T& request = req.as<T>();
    auto project_svc = state.service->get();
    // Without a project service the registry stays null and the context empty, which the git
    // actions answer as a project that was not found.
    std::shared_ptr<ProjectRegistry> registry = project_svc ? project_svc->registry() : nullptr;
    std::shared_ptr<ClusterLink> cluster = state.cluster;
    std::shared_ptr<ProjectRoots> roots = state.project_roots;
    Db database = state.database;
    // The job captures the shared pointers and the request by value, so it owns what it uses while
    // it runs outside this coroutine. `request` is a reference here, but the capture copies the
    // object it refers to.
    auto job = [registry, cluster, roots, database, request]() {
        Context context;
        // The lookup belongs in the job, so the project's folder and account are read when the
        // work runs. Cluster and roots may be null; git_project_context checks both.
        if (registry) context = git_project_context(*registry, cluster.get(), roots.get(), request.project_id);
        return serve(request, context, database);
    };
    auto reply = co_await run_blocking(std::move(job));
    co_return std::move(reply);
}

}  // namespace

// The kind and the message type on a line must belong together, because serve_here reads the
// request as that type. A new request needs a serve overload as well as a line here; without the
// overload the template does not compile.
void register_git_handlers(rpc::HandlerTable& table, NeedsOf<ProjectNeeds> needs) {
    auto handlers = table.of(needs);
    handlers.add<K::GitStatus>(serve_here<cm::GitStatus>);
    handlers.add<K::GitDiff>(serve_here<cm::GitDiff>);
    handlers.add<K::GitCommit>(serve_here<cm::GitCommit>);
    handlers.add<K::GitPush>(serve_here<cm::GitPush>);
    handlers.add<K::GitPull>(serve_here<cm::GitPull>);
    handlers.add<K::GitStage>(serve_here<cm::GitStage>);
    handlers.add<K::GitUnstage>(serve_here<cm::GitUnstage>);
    handlers.add<K::ListWorktrees>(serve_here<cm::ListWorktrees>);
    handlers.add<K::CreateWorktree>(serve_here<cm::CreateWorktree>);
    handlers.add<K::RemoveWorktree>(serve_here<cm::RemoveWorktree>);
}

}  // namespace velk::projects::git
