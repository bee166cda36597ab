#include "daemon/projects/git/git_requests.hpp"

#include <type_traits>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/daemon_state.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/projects/git/git_actions.hpp"
#include "daemon/projects/git/git_status.hpp"
#include "daemon/projects/git/worktrees.hpp"
#include "daemon/projects/project_registry.hpp"
#include "daemon/projects/project_service.hpp"
#include "daemon/rpc/forwarding.hpp"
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

// The family's error reply, for a request that could not be sent on to the project's node.
template <typename T>
wire::ServerMessage failure(const T& r, std::string m) {
    using wire::GitAction;
    if constexpr (std::is_same_v<T, cm::GitStatus> || std::is_same_v<T, cm::GitDiff>) return sm::GitError{r.project_id, std::move(m)};
    else if constexpr (std::is_same_v<T, cm::GitCommit>) return sm::GitActionError{r.project_id, GitAction::Commit, std::move(m)};
    else if constexpr (std::is_same_v<T, cm::GitPush>) return sm::GitActionError{r.project_id, GitAction::Push, std::move(m)};
    else if constexpr (std::is_same_v<T, cm::GitPull>) return sm::GitActionError{r.project_id, GitAction::Pull, std::move(m)};
    else if constexpr (std::is_same_v<T, cm::GitStage>) return sm::GitActionError{r.project_id, GitAction::Stage, std::move(m)};
    else if constexpr (std::is_same_v<T, cm::GitUnstage>) return sm::GitActionError{r.project_id, GitAction::Unstage, std::move(m)};
    else return sm::WorktreeError{r.project_id, std::move(m)};
}

template <typename T>
asio::awaitable<Replies> route(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message) {
    const T& request = *message.get_if<T>();
    std::shared_ptr<ProjectRegistry> registry = state->projects ? state->projects->registry() : nullptr;
    std::shared_ptr<ClusterLink> cluster = state->cluster;
    std::optional<ProjectLocation> location;
    if (registry) location = registry->locate(request.project_id);
    if (location && location->node_id && cluster && cluster->is_clustered() && location->node_id != cluster->own_node_id()) {
        auto outcome = co_await server::forward_client_request(*cluster, *location->node_id, message);
        using F = server::ForwardOutcome::Failure;
        switch (outcome.failure) {
            case F::none:
                if (outcome.replies.empty()) co_return Replies{failure(request, "peer returned no message")};
                co_return Replies{std::move(outcome.replies.back())};
            case F::not_clustered:
                co_return Replies{failure(request, "project lives on another node but this daemon is standalone")};
            case F::serialize: co_return Replies{failure(request, "failed to serialize forwarded request: " + outcome.cause)};
            case F::reach: co_return Replies{failure(request, "failed to reach peer node: " + outcome.cause)};
            case F::parse: co_return Replies{failure(request, "invalid response from peer: " + outcome.cause)};
        }
    }
    Db database = state->database;
    auto job = [registry, cluster, database, request]() {
        Context context;
        if (registry) context = git_project_context(*registry, cluster.get(), request.project_id);
        return serve(request, context, database);
    };
    auto reply = co_await run_blocking(std::move(job));
    co_return Replies{std::move(reply)};
}

asio::awaitable<Replies> nothing() { co_return Replies{}; }

}  // namespace

asio::awaitable<Replies> handle_git_request(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message) {
    switch (message.kind()) {
        case K::GitStatus: return route<cm::GitStatus>(std::move(state), message);
        case K::GitDiff: return route<cm::GitDiff>(std::move(state), message);
        case K::GitCommit: return route<cm::GitCommit>(std::move(state), message);
        case K::GitPush: return route<cm::GitPush>(std::move(state), message);
        case K::GitPull: return route<cm::GitPull>(std::move(state), message);
        case K::GitStage: return route<cm::GitStage>(std::move(state), message);
        case K::GitUnstage: return route<cm::GitUnstage>(std::move(state), message);
        case K::ListWorktrees: return route<cm::ListWorktrees>(std::move(state), message);
        case K::CreateWorktree: return route<cm::CreateWorktree>(std::move(state), message);
        case K::RemoveWorktree: return route<cm::RemoveWorktree>(std::move(state), message);
        default: return nothing();
    }
}

}  // namespace velk::projects::git
