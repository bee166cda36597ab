#include "daemon/projects/project_requests.hpp"

#include <boost/asio/this_coro.hpp>

#include "daemon/cluster/project_file_subscriptions.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/daemon_state.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/projects/project_files.hpp"
#include "daemon/projects/project_registry.hpp"
#include "daemon/projects/project_watch.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/forwarding.hpp"

namespace velk::projects {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

namespace {

wire::ServerMessage serve(const Root& root, const cm::ListProjectFiles& r) { return list_project_files(root, r); }
wire::ServerMessage serve(const Root& root, const cm::ReadProjectFile& r) { return read_project_file(root, r); }
wire::ServerMessage serve(const Root& root, const cm::ReadProjectFileBinary& r) { return read_project_file_binary(root, r); }
wire::ServerMessage serve(const Root& root, const cm::ReadProjectFileChunk& r) { return read_project_file_chunk(root, r); }
wire::ServerMessage serve(const Root& root, const cm::WriteProjectFile& r) { return write_project_file(root, r); }
wire::ServerMessage serve(const Root& root, const cm::CreateProjectFile& r) { return create_project_file(root, r); }
wire::ServerMessage serve(const Root& root, const cm::CreateProjectDirectory& r) { return create_project_directory(root, r); }
wire::ServerMessage serve(const Root& root, const cm::UploadProjectFile& r) { return upload_project_file(root, r); }
wire::ServerMessage serve(const Root& root, const cm::MoveProjectEntry& r) { return move_project_entry(root, r); }
wire::ServerMessage serve(const Root& root, const cm::CopyProjectEntry& r) { return copy_project_entry(root, r); }
wire::ServerMessage serve(const Root& root, const cm::DeleteProjectEntry& r) { return delete_project_entry(root, r); }

// The family error reply of a request that could not be forwarded.
std::string path_of(const cm::ListProjectFiles& r) { return r.path.value_or(""); }
template <typename T>
std::string path_of(const T& r) {
    return r.path;
}
wire::ServerMessage failure(const cm::ReadProjectFileChunk& r, std::string m) { return sm::ProjectFileChunkError{r.request_id, std::move(m)}; }
template <typename T>
wire::ServerMessage failure(const T& r, std::string m) {
    if constexpr (requires { r.request_id; }) return sm::ProjectFsActionError{r.project_id, r.request_id, std::move(m)};
    else return sm::ProjectFileError{r.project_id, path_of(r), std::move(m)};
}

template <typename T>
asio::awaitable<Replies> route(std::shared_ptr<ProjectRegistry> registry, std::shared_ptr<ClusterLink> cluster,
                               const wire::ClientMessage& message) {
    const T& request = *message.get_if<T>();
    auto location = registry->locate(request.project_id);
    if (location && location->node_id && cluster && cluster->is_clustered() &&
        location->node_id != cluster->own_node_id()) {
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
    Root root;
    if (location) root = location->working_dir;
    auto job = [root, request]() { return serve(root, request); };
    auto reply = co_await run_blocking(std::move(job));
    co_return Replies{std::move(reply)};
}

asio::awaitable<Replies> nothing() { co_return Replies{}; }

void end_watch(server::ProjectWatches& watches, const std::string& key) {
    auto it = watches.find(key);
    if (it == watches.end()) return;
    if (it->second.watcher.abort) it->second.watcher.abort();
    if (it->second.unwatch_remote) it->second.unwatch_remote();
    watches.erase(it);
}

asio::awaitable<Replies> watch(std::shared_ptr<ProjectRegistry> registry, const DaemonState& state,
                               server::ConnectionContext& connection, Uuid project_id) {
    if (!connection.project_watches) co_return Replies{};
    auto& watches = *connection.project_watches;
    const std::string key = project_id.to_string();
    end_watch(watches, key);
    auto location = registry->locate(project_id);
    if (!location) co_return Replies{};
    server::OutboundSender outbound = connection.outbound;
    // A project another node owns is watched there; its notices come back over the cluster.
    if (location->node_id && state.cluster && state.cluster->is_clustered() &&
        location->node_id != state.cluster->own_node_id()) {
        auto unsubscribe = cluster::subscribe_remote_project_files(state, *location->node_id, project_id, [outbound, project_id] {
            server::send_server_message(outbound, sm::ProjectFilesChanged{project_id});
        });
        if (!unsubscribe) co_return Replies{};
        server::ProjectWatch entry;
        entry.unwatch_remote = std::move(*unsubscribe);
        watches[key] = std::move(entry);
        co_return Replies{};
    }
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<DirectoryWatch> live;
    try {
        live = std::make_shared<DirectoryWatch>(executor, location->working_dir, [outbound, project_id] {
            server::send_server_message(outbound, sm::ProjectFilesChanged{project_id});
        });
    } catch (const std::exception& e) {
        log::warn(log_target::projects, "WatchProjectFiles: failed to start watcher",
                  {{"dir", location->working_dir}, {"project_id", key}, {"error", e.what()}});
        co_return Replies{};
    }
    server::ProjectWatch entry;
    entry.watcher.abort = [live]() mutable { live.reset(); };
    watches[key] = std::move(entry);
    co_return Replies{};
}

}  // namespace

asio::awaitable<Replies> handle_project_file_request(std::shared_ptr<ProjectRegistry> registry,
                                                     std::shared_ptr<ClusterLink> cluster,
                                                     const wire::ClientMessage& message) {
    switch (message.kind()) {
        case K::ListProjectFiles: return route<cm::ListProjectFiles>(registry, cluster, message);
        case K::ReadProjectFile: return route<cm::ReadProjectFile>(registry, cluster, message);
        case K::ReadProjectFileBinary: return route<cm::ReadProjectFileBinary>(registry, cluster, message);
        case K::ReadProjectFileChunk: return route<cm::ReadProjectFileChunk>(registry, cluster, message);
        case K::WriteProjectFile: return route<cm::WriteProjectFile>(registry, cluster, message);
        case K::CreateProjectFile: return route<cm::CreateProjectFile>(registry, cluster, message);
        case K::CreateProjectDirectory: return route<cm::CreateProjectDirectory>(registry, cluster, message);
        case K::UploadProjectFile: return route<cm::UploadProjectFile>(registry, cluster, message);
        case K::MoveProjectEntry: return route<cm::MoveProjectEntry>(registry, cluster, message);
        case K::CopyProjectEntry: return route<cm::CopyProjectEntry>(registry, cluster, message);
        case K::DeleteProjectEntry: return route<cm::DeleteProjectEntry>(registry, cluster, message);
        default: return nothing();
    }
}

asio::awaitable<Replies> handle_project_watch_request(std::shared_ptr<ProjectRegistry> registry,
                                                      const DaemonState& state, server::ConnectionContext& connection,
                                                      const wire::ClientMessage& message) {
    if (auto* w = message.get_if<cm::WatchProjectFiles>()) return watch(registry, state, connection, w->project_id);
    if (auto* u = message.get_if<cm::UnwatchProjectFiles>()) {
        if (connection.project_watches) end_watch(*connection.project_watches, u->project_id.to_string());
    }
    return nothing();
}

}  // namespace velk::projects
