#include "daemon/projects/git/git_requests.hpp"

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/projects/git/git_actions.hpp"
#include "daemon/projects/git/git_status.hpp"
#include "daemon/projects/git/worktrees.hpp"
#include "daemon/projects/project_registry.hpp"
#include "daemon/projects/project_service.hpp"
#include "daemon/rpc/replies.hpp"

namespace velk::projects::git {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;
using Db = std::shared_ptr<db::Database>;
using Context = std::optional<GitProjectContext>;

namespace {

wire::ServerMessage serve(const cm::GitStatus& r, const Context& c, const Db&) { return git_status(r.project_id, c); }
wire::ServerMessage serve(const cm::GitDiff& r, const Context& c, const Db&) { return git_diff(r.project_id, c, r.path, r.staged); }
wire::ServerMessage serve(const cm::GitCommit& r, const Context& c, const Db&) { return git_commit(r.project_id, c, r.message); }
wire::ServerMessage serve(const cm::GitPush& r, const Context& c, const Db&) { return git_push(r.project_id, c); }
wire::ServerMessage serve(const cm::GitPull& r, const Context& c, const Db&) { return git_pull(r.project_id, c); }
wire::ServerMessage serve(const cm::GitStage& r, const Context& c, const Db&) { return git_stage(r.project_id, c, r.paths); }
wire::ServerMessage serve(const cm::GitUnstage& r, const Context& c, const Db&) { return git_unstage(r.project_id, c, r.paths); }
wire::ServerMessage serve(const cm::ListWorktrees& r, const Context& c, const Db& d) { return list_worktrees(r.project_id, c, d); }
wire::ServerMessage serve(const cm::CreateWorktree& r, const Context& c, const Db& d) {
    return create_worktree(r.project_id, c, d, r.short_desc, r.base_ref);
}
wire::ServerMessage serve(const cm::RemoveWorktree& r, const Context& c, const Db& d) {
    return remove_worktree(r.project_id, c, d, r.path, r.force);
}

template <typename T>
asio::awaitable<rpc::Replies> serve_here(std::shared_ptr<DaemonContext> state, const wire::ClientMessage& message) {
    const T& request = *message.get_if<T>();
    auto project_svc = project_service(*state);
    std::shared_ptr<ProjectRegistry> registry = project_svc ? project_svc->registry() : nullptr;
    std::shared_ptr<ClusterLink> cluster = state->cluster;
    Db database = state->database;
    auto job = [registry, cluster, database, request]() {
        Context context;
        if (registry) context = git_project_context(*registry, cluster.get(), request.project_id);
        return serve(request, context, database);
    };
    auto reply = co_await run_blocking(std::move(job));
    co_return rpc::Replies{std::move(reply)};
}

asio::awaitable<rpc::Replies> nothing() { co_return rpc::Replies{}; }

}  // namespace

asio::awaitable<rpc::Replies> handle_git_request(std::shared_ptr<DaemonContext> state, const wire::ClientMessage& message) {
    switch (message.kind()) {
        case K::GitStatus: return serve_here<cm::GitStatus>(std::move(state), message);
        case K::GitDiff: return serve_here<cm::GitDiff>(std::move(state), message);
        case K::GitCommit: return serve_here<cm::GitCommit>(std::move(state), message);
        case K::GitPush: return serve_here<cm::GitPush>(std::move(state), message);
        case K::GitPull: return serve_here<cm::GitPull>(std::move(state), message);
        case K::GitStage: return serve_here<cm::GitStage>(std::move(state), message);
        case K::GitUnstage: return serve_here<cm::GitUnstage>(std::move(state), message);
        case K::ListWorktrees: return serve_here<cm::ListWorktrees>(std::move(state), message);
        case K::CreateWorktree: return serve_here<cm::CreateWorktree>(std::move(state), message);
        case K::RemoveWorktree: return serve_here<cm::RemoveWorktree>(std::move(state), message);
        default: return nothing();
    }
}

}  // namespace velk::projects::git
