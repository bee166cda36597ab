#include "daemon/projects/project_requests.hpp"

#include <boost/asio/this_coro.hpp>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/project_roots.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/projects/project_file_subscriptions.hpp"
#include "daemon/projects/project_files.hpp"
#include "daemon/projects/project_registry.hpp"
#include "daemon/projects/project_watch.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/handler_table.hpp"

namespace velk::projects {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

namespace {

wire::AnswerTo<cm::ListProjectFiles> serve(const Root& root, const cm::ListProjectFiles& r) {
    return list_project_files(root, r);
}
wire::AnswerTo<cm::ReadProjectFile> serve(const Root& root, const cm::ReadProjectFile& r) {
    return read_project_file(root, r);
}
wire::AnswerTo<cm::ReadProjectFileBinary> serve(const Root& root, const cm::ReadProjectFileBinary& r) {
    return read_project_file_binary(root, r);
}
wire::AnswerTo<cm::ReadProjectFileChunk> serve(const Root& root, const cm::ReadProjectFileChunk& r) {
    return read_project_file_chunk(root, r);
}
wire::AnswerTo<cm::WriteProjectFile> serve(const Root& root, const cm::WriteProjectFile& r) {
    return write_project_file(root, r);
}
wire::AnswerTo<cm::CreateProjectFile> serve(const Root& root, const cm::CreateProjectFile& r) {
    return create_project_file(root, r);
}
wire::AnswerTo<cm::CreateProjectDirectory> serve(const Root& root, const cm::CreateProjectDirectory& r) {
    return create_project_directory(root, r);
}
wire::AnswerTo<cm::UploadProjectFile> serve(const Root& root, const cm::UploadProjectFile& r) {
    return upload_project_file(root, r);
}
wire::AnswerTo<cm::MoveProjectEntry> serve(const Root& root, const cm::MoveProjectEntry& r) {
    return move_project_entry(root, r);
}
wire::AnswerTo<cm::CopyProjectEntry> serve(const Root& root, const cm::CopyProjectEntry& r) {
    return copy_project_entry(root, r);
}
wire::AnswerTo<cm::DeleteProjectEntry> serve(const Root& root, const cm::DeleteProjectEntry& r) {
    return delete_project_entry(root, r);
}

template <typename T>
asio::awaitable<wire::AnswerTo<T>> serve_file(std::shared_ptr<ProjectRegistry> registry, ProjectRoots roots,
                                              T request) {
    auto location = registry->locate(request.project_id);
    // The request is not copied (an upload may be 25 MiB): the message outlives the awaited job.
    auto job = [location = std::move(location), roots, &request]() {
        Root root;
        if (location) root = ProjectRoot{location->working_dir, roots.expected(location->id, location->working_dir)};
        return serve(root, request);
    };
    auto reply = co_await run_blocking(std::move(job));
    co_return std::move(reply);
}

void end_watch(rpc::ProjectWatches& watches, const std::string& key) {
    auto it = watches.find(key);
    if (it == watches.end()) return;
    if (it->second.watcher.abort) it->second.watcher.abort();
    if (it->second.unwatch_remote) it->second.unwatch_remote();
    watches.erase(it);
}

asio::awaitable<wire::Answer<K::WatchProjectFiles>> watch(std::shared_ptr<ProjectRegistry> registry,
                                                          std::shared_ptr<ProjectFileSubscribers> subscribers,
                                                          ProjectNeeds state,
                                                          std::shared_ptr<rpc::ConnectionContext> connection,
                                                          Uuid project_id) {
    if (!connection->project_watches) co_return wire::no_reply;
    auto& watches = *connection->project_watches;
    const std::string key = project_id.to_string();
    end_watch(watches, key);
    auto location = registry->locate(project_id);
    if (!location) co_return wire::no_reply;
    rpc::OutboundSender outbound = connection->outbound;
    // A project another node owns is watched there; its notices come back over the cluster.
    if (location->node_id && state.cluster && state.cluster->is_clustered() &&
        location->node_id != state.cluster->own_node_id()) {
        auto unsubscribe = subscribe_remote_project_files(
            state.cluster, subscribers, *location->node_id, project_id,
            [outbound, project_id] { rpc::send_server_message(outbound, sm::ProjectFilesChanged{project_id}); });
        if (!unsubscribe) co_return wire::no_reply;
        rpc::ProjectWatch entry;
        entry.unwatch_remote = std::move(*unsubscribe);
        watches[key] = std::move(entry);
        co_return wire::no_reply;
    }
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<DirectoryWatch> live;
    try {
        live = std::make_shared<DirectoryWatch>(
            executor, location->working_dir,
            [outbound, project_id] { rpc::send_server_message(outbound, sm::ProjectFilesChanged{project_id}); },
            kWatchDebounce, folder_check(state.project_roots, project_id, location->working_dir));
    } catch (const std::exception& e) {
        log::warn(log_target::projects, "WatchProjectFiles: failed to start watcher",
                  {{"dir", location->working_dir}, {"project_id", key}, {"error", e.what()}});
        co_return wire::no_reply;
    }
    rpc::ProjectWatch entry;
    entry.watcher.abort = [live]() mutable { live.reset(); };
    watches[key] = std::move(entry);
    co_return wire::no_reply;
}

// The handler of request `T`: its project's directory as `roots` knows it was made.
template <typename T>
rpc::KindHandler<T::kind_v, ProjectNeeds> file_handler(std::shared_ptr<ProjectRegistry> registry) {
    return [registry](ProjectNeeds state, rpc::Request req) {
        return serve_file<T>(registry, *state.project_roots, req.as<T>());
    };
}

}  // namespace

void register_project_file_handlers(rpc::HandlerTable& table, const std::shared_ptr<ProjectRegistry>& registry,
                                    NeedsOf<ProjectNeeds> needs) {
    auto handlers = table.of(needs);
    handlers.add<K::ListProjectFiles>(file_handler<cm::ListProjectFiles>(registry));
    handlers.add<K::ReadProjectFile>(file_handler<cm::ReadProjectFile>(registry));
    handlers.add<K::ReadProjectFileBinary>(file_handler<cm::ReadProjectFileBinary>(registry));
    handlers.add<K::ReadProjectFileChunk>(file_handler<cm::ReadProjectFileChunk>(registry));
    handlers.add<K::WriteProjectFile>(file_handler<cm::WriteProjectFile>(registry));
    handlers.add<K::CreateProjectFile>(file_handler<cm::CreateProjectFile>(registry));
    handlers.add<K::CreateProjectDirectory>(file_handler<cm::CreateProjectDirectory>(registry));
    handlers.add<K::UploadProjectFile>(file_handler<cm::UploadProjectFile>(registry));
    handlers.add<K::MoveProjectEntry>(file_handler<cm::MoveProjectEntry>(registry));
    handlers.add<K::CopyProjectEntry>(file_handler<cm::CopyProjectEntry>(registry));
    handlers.add<K::DeleteProjectEntry>(file_handler<cm::DeleteProjectEntry>(registry));
}

void register_project_watch_handlers(rpc::HandlerTable& table, const std::shared_ptr<ProjectRegistry>& registry,
                                     const std::shared_ptr<ProjectFileSubscribers>& subscribers,
                                     NeedsOf<ProjectNeeds> needs) {
    auto handlers = table.of(needs);
    handlers.add<K::WatchProjectFiles>([registry, subscribers](ProjectNeeds state, rpc::Request req) {
        return watch(registry, subscribers, std::move(state), req.connection,
                     req.as<cm::WatchProjectFiles>().project_id);
    });
    handlers.add<K::UnwatchProjectFiles>([](rpc::Request req) -> rpc::Answering<K::UnwatchProjectFiles> {
        if (req.connection->project_watches)
            end_watch(*req.connection->project_watches, req.as<cm::UnwatchProjectFiles>().project_id.to_string());
        co_return wire::no_reply;
    });
}

}  // namespace velk::projects
