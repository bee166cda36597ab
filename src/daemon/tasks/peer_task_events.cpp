#include "daemon/tasks/peer_task_events.hpp"

#include "daemon/core/peer_servers.hpp"
#include "daemon/tasks/task_channels.hpp"

namespace velk::tasks {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {

asio::awaitable<void> task_upserted(PeerCall call) {
    auto& t = *call.message.get_if<pm::PeerTaskUpserted>();
    task_channels(*call.daemon)
        .remote_task_tx.send(
            RemoteTaskEvent{RemoteTaskEvent::Upserted{std::make_shared<const wire::Task>(std::move(t.task))}});
    co_return;
}

asio::awaitable<void> task_removed(PeerCall call) {
    const auto& r = *call.message.get_if<pm::PeerTaskRemoved>();
    task_channels(*call.daemon).remote_task_tx.send(RemoteTaskEvent{RemoteTaskEvent::Removed{r.task_id}});
    co_return;
}

asio::awaitable<void> run_updated(PeerCall call) {
    auto& u = *call.message.get_if<pm::PeerTaskRunUpdated>();
    task_channels(*call.daemon)
        .remote_task_tx.send(
            RemoteTaskEvent{RemoteTaskEvent::RunUpdated{std::make_shared<const wire::TaskRun>(std::move(u.run))}});
    co_return;
}

}  // namespace

void register_peer_task_events(PeerServers& servers) {
    using K = wire::PeerMessage::Kind;
    servers.add(K::PeerTaskUpserted, "tasks", task_upserted);
    servers.add(K::PeerTaskRemoved, "tasks", task_removed);
    servers.add(K::PeerTaskRunUpdated, "tasks", run_updated);
}

}  // namespace velk::tasks
