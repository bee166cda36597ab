#include "daemon/tasks/peer_task_events.hpp"

#include "daemon/core/peer_servers.hpp"
#include "daemon/tasks/task_channels.hpp"
#include "daemon/tasks/task_needs.hpp"

namespace velk::tasks {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {

asio::awaitable<void> nobody_to_tell() { co_return; }

asio::awaitable<void> task_upserted(std::shared_ptr<TaskChannels> channels, PeerCall call) {
    auto& t = *call.message.get_if<pm::PeerTaskUpserted>();
    channels->remote_task_tx.send(
        RemoteTaskEvent{RemoteTaskEvent::Upserted{std::make_shared<const wire::Task>(std::move(t.task))}});
    co_return;
}

asio::awaitable<void> task_removed(std::shared_ptr<TaskChannels> channels, PeerCall call) {
    const auto& r = *call.message.get_if<pm::PeerTaskRemoved>();
    channels->remote_task_tx.send(RemoteTaskEvent{RemoteTaskEvent::Removed{r.task_id}});
    co_return;
}

asio::awaitable<void> run_updated(std::shared_ptr<TaskChannels> channels, PeerCall call) {
    auto& u = *call.message.get_if<pm::PeerTaskRunUpdated>();
    channels->remote_task_tx.send(
        RemoteTaskEvent{RemoteTaskEvent::RunUpdated{std::make_shared<const wire::TaskRun>(std::move(u.run))}});
    co_return;
}

// A member's task event, told to this node's clients (a node without a daemon has none).
template <asio::awaitable<void> (*serve)(std::shared_ptr<TaskChannels>, PeerCall)>
PeerServers::Server told(NeedsOf<TaskNeeds> needs) {
    return [needs](PeerCall call) -> asio::awaitable<void> {
        if (!call.daemon) return nobody_to_tell();
        auto channels = needs(*call.daemon).channels;
        return serve(std::move(channels), std::move(call));
    };
}

}  // namespace

void register_peer_task_events(PeerServers& servers, NeedsOf<TaskNeeds> needs) {
    using K = wire::PeerMessage::Kind;
    servers.add(K::PeerTaskUpserted, "tasks", told<task_upserted>(needs));
    servers.add(K::PeerTaskRemoved, "tasks", told<task_removed>(needs));
    servers.add(K::PeerTaskRunUpdated, "tasks", told<run_updated>(needs));
}

}  // namespace velk::tasks
