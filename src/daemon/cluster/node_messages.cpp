// What the node does with each peer message, and the changes it makes and gossips itself.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/cluster/forwarded_dispatch.hpp"
#include "daemon/cluster/link_table.hpp"
#include "daemon/cluster/node_internal.hpp"
#include "daemon/cluster/relayed_output.hpp"
#include "daemon/cluster/stream_stop.hpp"
#include "daemon/core/log.hpp"
#include "wire/messages.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;
namespace sm = wire::state_mutation;

namespace {

// The per-kind replication message of a change.
wire::PeerMessage peer_message_for_mutation(const wire::StateMutation& m) {
    if (const auto* v = m.get_if<sm::SessionCreated>()) return wire::PeerMessage(pm::SessionUpserted{v->session});
    if (const auto* v = m.get_if<sm::SessionUpdated>()) return wire::PeerMessage(pm::SessionUpserted{v->session});
    if (const auto* v = m.get_if<sm::SessionRemoved>()) return wire::PeerMessage(pm::SessionRemoved{v->session_id});
    if (const auto* v = m.get_if<sm::ProjectCreated>()) return wire::PeerMessage(pm::ProjectUpserted{v->project});
    if (const auto* v = m.get_if<sm::ProjectUpdated>()) return wire::PeerMessage(pm::ProjectUpserted{v->project});
    if (const auto* v = m.get_if<sm::ProjectDeleted>()) return wire::PeerMessage(pm::ProjectDeleted{v->project_id, v->removed_at});
    if (const auto* v = m.get_if<sm::TeamUpserted>()) return wire::PeerMessage(pm::TeamUpserted{v->team});
    if (const auto* v = m.get_if<sm::TeamRemoved>()) return wire::PeerMessage(pm::TeamRemoved{v->team_id, v->removed_at});
    if (const auto* v = m.get_if<sm::SshConnectionUpserted>()) return wire::PeerMessage(pm::SshConnectionUpserted{v->record});
    if (const auto* v = m.get_if<sm::SshConnectionRemoved>()) return wire::PeerMessage(pm::SshConnectionRemoved{v->id, v->removed_at});
    if (const auto* v = m.get_if<sm::SshCredentialUpserted>()) return wire::PeerMessage(pm::SshCredentialUpserted{v->record});
    if (const auto* v = m.get_if<sm::SshCredentialRemoved>()) return wire::PeerMessage(pm::SshCredentialRemoved{v->id, v->removed_at});
    if (const auto* v = m.get_if<sm::AgentDocUpserted>()) return wire::PeerMessage(pm::AgentDocUpserted{v->record});
    if (const auto* v = m.get_if<sm::AgentDocRemoved>()) return wire::PeerMessage(pm::AgentDocRemoved{v->id, v->removed_at});
    if (const auto* v = m.get_if<sm::AgentAssetUpserted>()) return wire::PeerMessage(pm::AgentAssetUpserted{v->record});
    if (const auto* v = m.get_if<sm::AgentAssetRemoved>()) return wire::PeerMessage(pm::AgentAssetRemoved{v->id, v->removed_at});
    if (const auto* v = m.get_if<sm::ChatUpserted>()) return wire::PeerMessage(pm::ChatUpserted{v->chat});
    if (const auto* v = m.get_if<sm::ChatLineAppended>())
        return wire::PeerMessage(pm::ChatLineAppended{v->chat_id, v->entry, v->conversation_id});
    if (const auto* v = m.get_if<sm::ChatWorkspaceUpdated>())
        return wire::PeerMessage(pm::ChatWorkspaceUpdated{v->chat_id, v->updated_at, v->entries});
    const auto& v = *m.get_if<sm::ChatRemoved>();
    return wire::PeerMessage(pm::ChatRemoved{v.chat_id, v.removed_at});
}

// The change a replication message carries (a session upsert applies as an update).
std::optional<wire::StateMutation> mutation_of(const wire::PeerMessage& m) {
    if (const auto* v = m.get_if<pm::SessionUpserted>()) return wire::StateMutation(sm::SessionUpdated{v->session});
    if (const auto* v = m.get_if<pm::SessionRemoved>()) return wire::StateMutation(sm::SessionRemoved{v->session_id});
    if (const auto* v = m.get_if<pm::ProjectUpserted>()) return wire::StateMutation(sm::ProjectUpdated{v->project});
    if (const auto* v = m.get_if<pm::ProjectDeleted>()) return wire::StateMutation(sm::ProjectDeleted{v->project_id, v->removed_at});
    if (const auto* v = m.get_if<pm::TeamUpserted>()) return wire::StateMutation(sm::TeamUpserted{v->team});
    if (const auto* v = m.get_if<pm::TeamRemoved>()) return wire::StateMutation(sm::TeamRemoved{v->team_id, v->removed_at});
    if (const auto* v = m.get_if<pm::SshConnectionUpserted>()) return wire::StateMutation(sm::SshConnectionUpserted{v->record});
    if (const auto* v = m.get_if<pm::SshConnectionRemoved>()) return wire::StateMutation(sm::SshConnectionRemoved{v->id, v->removed_at});
    if (const auto* v = m.get_if<pm::SshCredentialUpserted>()) return wire::StateMutation(sm::SshCredentialUpserted{v->record});
    if (const auto* v = m.get_if<pm::SshCredentialRemoved>()) return wire::StateMutation(sm::SshCredentialRemoved{v->id, v->removed_at});
    if (const auto* v = m.get_if<pm::AgentDocUpserted>()) return wire::StateMutation(sm::AgentDocUpserted{v->record});
    if (const auto* v = m.get_if<pm::AgentDocRemoved>()) return wire::StateMutation(sm::AgentDocRemoved{v->id, v->removed_at});
    if (const auto* v = m.get_if<pm::AgentAssetUpserted>()) return wire::StateMutation(sm::AgentAssetUpserted{v->record});
    if (const auto* v = m.get_if<pm::AgentAssetRemoved>()) return wire::StateMutation(sm::AgentAssetRemoved{v->id, v->removed_at});
    if (const auto* v = m.get_if<pm::ChatUpserted>()) return wire::StateMutation(sm::ChatUpserted{v->chat});
    if (const auto* v = m.get_if<pm::ChatLineAppended>())
        return wire::StateMutation(sm::ChatLineAppended{v->chat_id, v->entry, v->conversation_id});
    if (const auto* v = m.get_if<pm::ChatWorkspaceUpdated>())
        return wire::StateMutation(sm::ChatWorkspaceUpdated{v->chat_id, v->updated_at, v->entries});
    if (const auto* v = m.get_if<pm::ChatRemoved>()) return wire::StateMutation(sm::ChatRemoved{v->chat_id, v->removed_at});
    return std::nullopt;
}

}  // namespace

asio::awaitable<void> ClusterNode::apply_and_gossip_mutation(wire::StateMutation mutation) {
    apply_local_mutation(mutation);
    gossip_mutation(mutation);
    co_return;
}

void ClusterNode::apply_local_mutation(wire::StateMutation& mutation) {
    const SystemTime now = now_utc();
    // Records whose `updated_at` this node stamps before gossip, so the last writer wins.
    state_->stamp_change(mutation, now);
    state_->stamp_removal(mutation, now);
    state_->apply_mutation(mutation, now);
}

void ClusterNode::gossip_mutation(const wire::StateMutation& mutation) {
    if (log::enabled(log::Level::debug, kNodeTarget))
        log::debug(kNodeTarget, "gossiping mutation to peers",
                   {{"seq", state_->version()}, {"mutation", wire::debug_text(mutation)}});
    // A streaming delta is live progress only: a peer too far behind may miss it, and must not
    // lose its link for that.
    const auto* line = mutation.get_if<sm::ChatLineAppended>();
    if (line && replication::is_transient_chat_line(line->entry.line))
        broadcast_lossy(peer_message_for_mutation(mutation));
    else
        broadcast(peer_message_for_mutation(mutation));
}

asio::awaitable<void> ClusterNode::remove_member(Uuid peer, bool gossip) {
    mark_removed(peer);
    auto removals = state_->remove_member(peer, now_utc());
    for (auto& removal : removals) {
        if (const auto* s = removal.get_if<sm::SessionRemoved>())
            log::info(kNodeTarget, "removing session owned by removed peer",
                      {{"session_id", s->session_id.to_string()}, {"node_id", peer.to_string()}});
        else if (const auto* p = removal.get_if<sm::ProjectDeleted>())
            log::info(kNodeTarget, "removing project owned by removed peer",
                      {{"project_id", p->project_id.to_string()}, {"node_id", peer.to_string()}});
        if (gossip) broadcast(peer_message_for_mutation(removal));
        co_await host_->replicated_change(std::move(removal));
    }
}

asio::awaitable<void> ClusterNode::handle_peer_message(const std::shared_ptr<Link>& link, wire::PeerMessage message) {
    using K = wire::PeerMessage::Kind;
    const Uuid from = link->node_id;
    HostLane& lane = *link->host_lane;
    const K kind = message.kind();
    // What the daemon is asked goes into the link's lane and the link reads on; what the node
    // serves itself waits for the lane, so that no message overtakes the ones before it (an
    // answer to a forwarded request, say, the change it made). The answer to a read waits for
    // nothing, nor does a read of what no change touches: neither depends on what this node
    // applies, and a lane slow to store a burst of changes kept a listing waiting for seconds.
    const bool by_node = kind == K::ForwardedRequest || kind == K::ForwardedResponse || kind == K::SubscribeOutput ||
                         kind == K::UnsubscribeOutput || kind == K::SessionOutput ||
                         kind == K::SessionResyncRequired || kind == K::PeerMetricsAnnounce ||
                         kind == K::PeerCliVersionAnnounce || kind == K::SelfUpdateFromUrl || kind == K::RestartNode ||
                         kind == K::EnableTls || kind == K::SetTunnelEnabled;
    if (const auto* answer = message.get_if<pm::ForwardedResponse>(); answer && awaits_read(from, answer->request_id)) {
        deliver_response(from, *answer);
        co_return;
    }
    if (const auto* request = message.get_if<pm::ForwardedRequest>(); request && reads_only_own_records(request->payload)) {
        spawn_forwarded(from, *request);
        co_return;
    }
    if (by_node) co_await lane.idle();
    if (kind == K::StateSnapshot) {
        auto& snapshot = message.get_if<pm::StateSnapshot>()->state;
        SnapshotReport report;
        report.from = from;
        report.sender_version = snapshot.version;
        report.sender_has_projects_or_teams = !snapshot.projects.empty() || !snapshot.teams.empty();
        const auto verdict = snapshot_order_.merge(from, link->link_id, snapshot.version, link_of(from) == link, [&] {
            log::info(kNodeTarget, "applying full state snapshot",
                      {{"version", snapshot.version}, {"sessions", snapshot.sessions.size()},
                       {"chats", snapshot.chats.size()}, {"from", from.to_string()}});
            report.ghosts = state_->apply_snapshot(from, std::move(snapshot), now_utc());
        });
        if (verdict != SnapshotOrder::Verdict::applied) {
            log::info(kNodeTarget, "passing over a state snapshot older than one applied from the peer's other connection",
                      {{"version", report.sender_version}, {"from", from.to_string()}});
            if (verdict == SnapshotOrder::Verdict::unordered) close_links(from, {link->link_id});
            co_return;
        }
        auto applied = host_->snapshot_applied(std::move(report));
        co_await lane.push(std::move(applied));
        co_return;
    }
    if (kind == K::ForwardMutation) {
        auto forwarded = host_->forwarded_mutation(from, std::move(message.get_if<pm::ForwardMutation>()->mutation));
        co_await lane.push(std::move(forwarded));
        co_return;
    }
    if (kind == K::ForwardedRequest) {
        spawn_forwarded(from, *message.get_if<pm::ForwardedRequest>());
        co_return;
    }
    if (kind == K::ForwardedResponse) {
        deliver_response(from, *message.get_if<pm::ForwardedResponse>());
        co_return;
    }
    if (kind == K::SubscribeOutput) {
        // The link reads on once the stream takes everything the session prints: a subscriber
        // takes the answer to a request it sends right behind its subscription for the start.
        auto begun = spawn_output_subscription(from, *message.get_if<pm::SubscribeOutput>());
        co_await begun->channel.async_receive(asio::as_tuple(asio::use_awaitable));
        co_return;
    }
    if (kind == K::UnsubscribeOutput) {
        relay_->stop_served(message.get_if<pm::UnsubscribeOutput>()->subscriber_id);
        co_return;
    }
    if (kind == K::SessionOutput) {
        deliver_output(from, *message.get_if<pm::SessionOutput>());
        co_return;
    }
    if (kind == K::SessionResyncRequired) {
        deliver_resync(from, *message.get_if<pm::SessionResyncRequired>());
        co_return;
    }
    if (kind == K::PeerMetricsAnnounce || kind == K::PeerCliVersionAnnounce) {
        table_->update(from, [&](Link& announcer) {
            if (const auto* m = message.get_if<pm::PeerMetricsAnnounce>()) announcer.metrics = m->metrics;
            if (const auto* v = message.get_if<pm::PeerCliVersionAnnounce>()) announcer.metadata.cli_version = v->version;
        });
        // Metrics arrive every few seconds; clients learn of them with the next status they ask for.
        if (kind == K::PeerCliVersionAnnounce) host_->peer_metadata_changed();
        co_return;
    }
    if (auto* announce = message.get_if<pm::SessionOwnershipAnnounce>()) {
        // A list that came on a connection the peer no longer writes on (one it is finishing, or
        // a spare) may be older than what the link brought since: it is not judged.
        if (link_of(from) != link) co_return;
        auto announced = host_->sessions_announced(from, std::move(announce->sessions), state_->session_ids_of(from));
        co_await lane.push(std::move(announced));
        co_return;
    }
    if (kind == K::PeerTaskUpserted || kind == K::PeerTaskRemoved || kind == K::PeerTaskRunUpdated ||
        kind == K::PeerAgentIdle) {
        auto event = host_->peer_event(from, std::move(message));
        co_await lane.push(std::move(event));
        co_return;
    }
    if (kind == K::SelfUpdateFromUrl || kind == K::RestartNode || kind == K::EnableTls || kind == K::SetTunnelEnabled) {
        host_->peer_action(from, std::move(message));
        co_return;
    }
    if (kind == K::PeerSendPtyInput) {
        auto* input = message.get_if<pm::PeerSendPtyInput>();
        auto writing = host_->peer_pty_input(input->session_id, std::move(input->data), std::move(input->connection_id));
        co_await lane.push(std::move(writing));
        co_return;
    }
    std::optional<wire::StateMutation> change = mutation_of(message);
    if (!change) {
        // No hook serves a replicated change; the hooks are asked in one go on the host.
        auto served = serve_by_hooks(from, std::move(message));
        co_await lane.push(std::move(served));
        co_return;
    }
    if (const auto* upsert = message.get_if<pm::SessionUpserted>()) {
        log::debug(kNodeTarget, "applying replicated session update", {{"session_id", upsert->session.info.id.to_string()}});
        state_->apply_peer_session_update(upsert->session, from, now_utc());
    } else {
        state_->apply_peer_mutation(*change, from, now_utc());
    }
    auto applied = host_->replicated_change(std::move(*change));
    co_await lane.push(std::move(applied));
}

asio::awaitable<void> ClusterNode::serve_by_hooks(Uuid from, wire::PeerMessage message) {
    // A copy: the node may go while a hook runs.
    const auto hooks = message_hooks_;
    for (const auto& hook : hooks) {
        auto served = hook(from, message);
        if (co_await std::move(served)) co_return;
    }
    log::debug(kNodeTarget, "peer message not handled by this node",
               {{"peer", from.to_string()}, {"type", std::string(wire::peer_message_tag(message.kind()))}});
}

bool ClusterNode::apply_forwarded(const Uuid& from, wire::StateMutation& change) {
    const SystemTime now = now_utc();
    state_->stamp_removal(change, now);
    const wire::SessionSnapshot* session = nullptr;
    if (const auto* created = change.get_if<sm::SessionCreated>()) session = &created->session;
    if (const auto* updated = change.get_if<sm::SessionUpdated>()) session = &updated->session;
    const bool changed =
        session ? state_->apply_peer_session_update(*session, from, now) : state_->apply_mutation(change, now);
    // Sent on as its replication message, which no node relays: each peer gets it once from
    // here, and a copy that changed nothing here is nothing new for the others either. A
    // streaming delta is never stored, so it always goes on, as live progress.
    const auto* line = change.get_if<sm::ChatLineAppended>();
    if (line && replication::is_transient_chat_line(line->entry.line)) {
        broadcast_lossy(peer_message_for_mutation(change), from);
    } else if (changed) {
        // A copy of a session of this node that no longer runs here went out as its removal.
        const bool ghost = session && !state_->session(session->info.id);
        broadcast(ghost ? wire::PeerMessage(pm::SessionRemoved{session->info.id}) : peer_message_for_mutation(change),
                  from);
    }
    return changed;
}

void ClusterNode::spawn_forwarded(const Uuid& from, pm::ForwardedRequest request) {
    asio::co_spawn(executor_, serve_forwarded(from, std::move(request)), asio::detached);
}

std::shared_ptr<StartSignal> ClusterNode::spawn_output_subscription(const Uuid& from, pm::SubscribeOutput request) {
    auto begun = std::make_shared<StartSignal>(executor_);
    asio::co_spawn(executor_, serve_output_subscription(from, std::move(request), begun), asio::detached);
    return begun;
}

bool ClusterNode::awaits_read(const Uuid& from, const Uuid& request_id) const {
    return waiting_->awaits_read(from, request_id);
}

void ClusterNode::deliver_response(const Uuid& from, const pm::ForwardedResponse& response) {
    const auto waiter = waiting_->answered(from, response.request_id);
    if (!waiter) {
        if (waiting_->answered_lately(response.request_id))
            log::debug(kNodeTarget, "dropping a second answer to a forwarded request",
                       {{"peer", from.to_string()}, {"request_id", response.request_id.to_string()}});
        else
            log::warn(kNodeTarget, "dropping forwarded response with no matching request from this peer",
                      {{"peer", from.to_string()}, {"request_id", response.request_id.to_string()}});
        return;
    }
    waiter->channel->try_send(boost::system::error_code{}, response.payload);
}

}  // namespace velk::cluster
