#include "daemon/tasks/peer_task_events.hpp"

#include "daemon/core/peer_servers.hpp"
#include "daemon/tasks/member_tasks.hpp"
#include "daemon/tasks/task_channels.hpp"
#include "daemon/tasks/task_needs.hpp"

namespace velk::tasks {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {

asio::awaitable<void> nobody_to_tell() { co_return; }

// A member tells of its own tasks only.
asio::awaitable<void> task_upserted(std::shared_ptr<TaskChannels> channels, std::shared_ptr<MemberTasks> members,
                                    PeerCall call) {
    auto& t = *call.message.get_if<pm::PeerTaskUpserted>();
    members->upserted(call.from, t.task);
    channels->remote_task_tx.send(
        RemoteTaskEvent{RemoteTaskEvent::Upserted{std::make_shared<const wire::Task>(std::move(t.task))}});
    co_return;
}

asio::awaitable<void> task_removed(std::shared_ptr<TaskChannels> channels, std::shared_ptr<MemberTasks> members,
                                   PeerCall call) {
    const auto& r = *call.message.get_if<pm::PeerTaskRemoved>();
    members->removed(call.from, r.task_id);
    channels->remote_task_tx.send(RemoteTaskEvent{RemoteTaskEvent::Removed{r.task_id}});
    co_return;
}

asio::awaitable<void> run_updated(std::shared_ptr<TaskChannels> channels, std::shared_ptr<MemberTasks>, PeerCall call) {
    auto& u = *call.message.get_if<pm::PeerTaskRunUpdated>();
    channels->remote_task_tx.send(
        RemoteTaskEvent{RemoteTaskEvent::RunUpdated{std::make_shared<const wire::TaskRun>(std::move(u.run))}});
    co_return;
}

// A member's task event, told to this node's clients (a node without a daemon has none).
template <asio::awaitable<void> (*serve)(std::shared_ptr<TaskChannels>, std::shared_ptr<MemberTasks>, PeerCall)>
PeerServers::Server told(NeedsOf<TaskNeeds> needs, std::shared_ptr<MemberTasks> members) {
    return [needs, members](PeerCall call) -> asio::awaitable<void> {
        auto running = needs.if_running();
        if (!running) return nobody_to_tell();
        return serve(std::move(running->channels), members, std::move(call));
    };
}

}  // namespace

void register_peer_task_events(PeerServers& servers, NeedsOf<TaskNeeds> needs, std::shared_ptr<MemberTasks> members) {
    using K = wire::PeerMessage::Kind;
    servers.add(K::PeerTaskUpserted, "tasks", told<task_upserted>(needs, members));
    servers.add(K::PeerTaskRemoved, "tasks", told<task_removed>(needs, members));
    servers.add(K::PeerTaskRunUpdated, "tasks", told<run_updated>(needs, members));
}

}  // namespace velk::tasks
