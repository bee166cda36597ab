/*
 * Handles the task messages of other members: each handler passes the news to this node's clients
 * through the remote_task_tx channel, and those about tasks first update MemberTasks, which serves
 * later listings. register_peer_task_events binds the handlers to their message kinds.
 */
#include "daemon/tasks/peer_task_events.hpp"

#include "daemon/core/peer_servers.hpp"
#include "daemon/tasks/member_tasks.hpp"
#include "daemon/tasks/task_channels.hpp"
#include "daemon/tasks/task_needs.hpp"

namespace velk::tasks {

namespace asio = boost::asio;
using PeerKind = wire::PeerMessage::Kind;

namespace {

// A member tells of its own tasks only. A node without a daemon has no clients to tell.
asio::awaitable<void> task_upserted(std::shared_ptr<MemberTasks> members, TaskNeeds needs,
                                    PeerCallOf<PeerKind::PeerTaskUpserted> call) {
    // The store takes its copy first, because the next statement moves the task out of the
    // payload.
    members->upserted(call.from, call.payload.task);
    needs.channels->remote_task_tx.send(
        RemoteTaskEvent{RemoteTaskEvent::Upserted{std::make_shared<const wire::Task>(std::move(call.payload.task))}});
    co_return;
}

asio::awaitable<void> task_removed(std::shared_ptr<MemberTasks> members, TaskNeeds needs,
                                   PeerCallOf<PeerKind::PeerTaskRemoved> call) {
    members->removed(call.from, call.payload.task_id);
    needs.channels->remote_task_tx.send(RemoteTaskEvent{RemoteTaskEvent::Removed{call.payload.task_id}});
    co_return;
}

// Runs are passed on but not kept, so this handler needs no MemberTasks.
asio::awaitable<void> run_updated(TaskNeeds needs, PeerCallOf<PeerKind::PeerTaskRunUpdated> call) {
    needs.channels->remote_task_tx.send(RemoteTaskEvent{
        RemoteTaskEvent::RunUpdated{std::make_shared<const wire::TaskRun>(std::move(call.payload.run))}});
    co_return;
}

}  // namespace

void register_peer_task_events(PeerServers& servers, NeedsOf<TaskNeeds> needs, std::shared_ptr<MemberTasks> members) {
    auto tasks = servers.of(std::move(needs));
    // The lambda is no coroutine itself: it passes its own copy of members into the coroutine's
    // parameters, so the running handler does not depend on the lambda's captures.
    tasks.add<PeerKind::PeerTaskUpserted>([members](TaskNeeds needs, PeerCallOf<PeerKind::PeerTaskUpserted> call) {
        return task_upserted(members, std::move(needs), std::move(call));
    });
    tasks.add<PeerKind::PeerTaskRemoved>([members](TaskNeeds needs, PeerCallOf<PeerKind::PeerTaskRemoved> call) {
        return task_removed(members, std::move(needs), std::move(call));
    });
    tasks.add<PeerKind::PeerTaskRunUpdated>(run_updated);
}

}  // namespace velk::tasks
