// The connection's broadcast receivers and what each event becomes for the client.
#include <boost/asio/bind_executor.hpp>

#include "daemon/cluster/admin/cluster_config_handlers.hpp"
#include "daemon/core/daemon_state.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/core/log.hpp"
#include "daemon/rpc/connection_internal.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/shared_encoding.hpp"
#include "daemon/ssh/ssh_requests.hpp"

namespace velk::server {

namespace asio = boost::asio;
namespace sm = wire::server_message;

namespace {

// A plain function pointer, so a handler keeps no state of its own. Both arguments are references
// held by a suspended coroutine, so the connection and the result must outlive the wait;
// ChannelSource passes its own pending_ for that reason.
template <typename T>
using Handler = asio::awaitable<Outcome> (*)(ClientConnection&, RecvResult<T>&);

// Ties one broadcast channel to one handler behind the untyped EventSource interface. poll() moves
// the next result into pending_, handle() lets the handler consume it, and arm() asks for a
// wake-up once nothing is left. While armed, poll() answers false without touching the channel.
template <typename T>
class ChannelSource final : public EventSource {
public:
    ChannelSource(BroadcastReceiver<T> rx, Handler<T> handler) : rx_(std::move(rx)), handler_(handler) {}
    // The channel's sender may still list the wake-up; it must not hold a wait of ours.
    ~ChannelSource() override { disarm(); }

    bool poll() override {
        // Armed and not yet woken: nothing is there, and the channel's lock is shared by every client.
        if (*waiting_) return false;
        // The result is kept in the member because handle() is a separate call. Lagged and closed
        // results also make poll() return true, so that the handler gets to see them; only an
        // empty channel counts as nothing to do.
        pending_ = rx_.try_recv();
        return pending_.status != RecvStatus::empty;
    }
    // The handler works on pending_ by reference and may suspend, so poll() must not run again on
    // this source until this awaitable has completed, or the value would change under the handler.
    asio::awaitable<Outcome> handle(ClientConnection& conn) override { co_return co_await handler_(conn, pending_); }
    void arm(ClientConnection& conn) override {
        // A second call while a wait is outstanding does nothing, so a source has at most one
        // receive pending and one registration per wait.
        if (*waiting_) return;
        *waiting_ = true;
        // Created on the first wait and kept for later ones, so a source that never has to wait
        // makes no wake-up channel.
        if (!wake_) wake_ = std::make_shared<velk::detail::WakeChannel>(conn.executor, 1);
        rx_.notify_when_ready(wake_);
        // The completion may run after this source or the connection is gone. It therefore shares
        // ownership of the flag and holds the connection only weakly. The error code is ignored: a
        // wait that ends because the channel was closed clears the flag just as a real wake-up
        // does.
        wake_->async_receive(asio::bind_executor(
            conn.executor, [waiting = waiting_, weak = conn.weak_from_this()](boost::system::error_code) {
                *waiting = false;
                // The flag is cleared before the loop is woken, since poll() would otherwise still
                // see the source as armed and return false.
                if (auto c = weak.lock()) c->wake_in_loop();
            }));
    }
    // Closing ends an outstanding wait. A source that was never armed has no channel to close.
    void disarm() override {
        if (wake_) wake_->close();
    }

private:
    BroadcastReceiver<T> rx_;
    Handler<T> handler_;
    RecvResult<T> pending_;
    // Shared with the completion handler in arm(), which may write to it after this object is
    // destroyed. It is created with the object and never null, so poll() can read it without a
    // check.
    std::shared_ptr<bool> waiting_ = std::make_shared<bool>(false);
    std::shared_ptr<velk::detail::WakeChannel> wake_;
};

// Subscribes at once and hides T behind EventSource, which lets channels with different event
// types share one vector.
template <typename T>
void add(std::vector<std::unique_ptr<EventSource>>& out, const BroadcastSender<T>& tx, Handler<T> handler) {
    out.push_back(std::make_unique<ChannelSource<T>>(tx.subscribe(), handler));
}

// Lag and close, common to the channels that carry content.
template <typename T>
std::optional<Outcome> lag_or_close(ClientConnection& conn, const RecvResult<T>& r, std::string_view lag_message) {
    // A closed channel ends the connection's loop without a log line. A lag is only logged: with 7
    // events skipped there is one warning carrying skipped=7, and the connection goes on. Neither
    // case has a value to read, so handlers call this before they touch r.value.
    if (r.status == RecvStatus::closed) return Outcome::end;
    if (r.status == RecvStatus::lagged) {
        log::warn(log_target::server_ws, lag_message, {{"peer", conn.peer_text}, {"skipped", r.skipped}});
        return Outcome::next;
    }
    // No outcome here tells the handler that r.value holds an event to deliver.
    return std::nullopt;
}

// A SendStatus that tests true is an error, as the exception text returned by send_shared shows.
// The connection ends only if the failed send was also marked fatal; a successful send gives next
// whatever the flag says.
Outcome sent(const SendStatus& status, bool fatal) { return status && fatal ? Outcome::end : Outcome::next; }

// A shared event's message, encoded once for every connection.
SendStatus send_shared(ClientConnection& conn, const std::shared_ptr<const void>& key,
                       const std::function<wire::ServerMessage()>& build) {
    std::shared_ptr<const std::string> text;
    // Building or encoding the message may throw. Turning that into an error status lets the
    // caller choose, through sent() or by ignoring it, whether the connection survives.
    try {
        text = shared_event_text(key, build);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return conn.outbound.send_ws_text(std::move(text));
}

asio::awaitable<Outcome> on_remote_task(ClientConnection& conn, RecvResult<RemoteTaskEvent>& r) {
    if (auto o = lag_or_close(conn, r, "remote_task broadcast lagged; some cross-node task events lost")) co_return *o;
    const auto& ev = r.value->event;
    // Upserted and RunUpdated carry shared pointers, which serve as the key for the shared text. A
    // removal has only an id and is encoded for this connection alone. The last branch assumes
    // Removed: a further alternative in the variant would make std::get throw.
    if (const auto* up = std::get_if<RemoteTaskEvent::Upserted>(&ev))
        send_shared(conn, up->task, [&] { return wire::ServerMessage(sm::TaskUpdated{*up->task}); });
    else if (const auto* run = std::get_if<RemoteTaskEvent::RunUpdated>(&ev))
        send_shared(conn, run->run, [&] { return wire::ServerMessage(sm::TaskRunUpdated{*run->run}); });
    else
        send_server_message(conn.outbound, sm::TaskDeleted{std::get<RemoteTaskEvent::Removed>(ev).task_id});
    co_return Outcome::next;  // task pushes are best effort
}

asio::awaitable<Outcome> on_task_update(ClientConnection& conn, RecvResult<TaskPtr>& r) {
    if (auto o = lag_or_close(conn, r, "task_update broadcast lagged; some TaskUpdated events lost")) co_return *o;
    // A reference into r.value, not a copy. The lambda below captures it by reference too, which
    // holds because it is needed only during the send_shared call.
    const auto& task = *r.value;
    send_shared(conn, task, [&] { return wire::ServerMessage(sm::TaskUpdated{*task}); });
    co_return Outcome::next;
}

asio::awaitable<Outcome> on_task_run(ClientConnection& conn, RecvResult<TaskRunPtr>& r) {
    if (auto o = lag_or_close(conn, r, "task_run broadcast lagged; some TaskRunUpdated events lost")) co_return *o;
    const auto& run = *r.value;
    // The status is dropped, so a run update that could not be sent leaves the connection open, as
    // with the other task pushes.
    send_shared(conn, run, [&] { return wire::ServerMessage(sm::TaskRunUpdated{*run}); });
    co_return Outcome::next;
}

asio::awaitable<Outcome> on_task_delete(ClientConnection& conn, RecvResult<Uuid>& r) {
    if (auto o = lag_or_close(conn, r, "task_delete broadcast lagged; some TaskDeleted events lost")) co_return *o;
    send_server_message(conn.outbound, sm::TaskDeleted{*r.value});
    co_return Outcome::next;
}

asio::awaitable<Outcome> on_team_change(ClientConnection& conn, RecvResult<TeamChange>& r) {
    if (auto o = lag_or_close(conn, r, "team_change broadcast lagged; some team events were lost")) co_return *o;
    // Team events are stricter than task events: both branches pass their status through sent() as
    // fatal, so a failed send ends the connection.
    const auto& ch = r.value->change;
    if (const auto* up = std::get_if<TeamChange::Upserted>(&ch))
        co_return sent(send_shared(conn, up->team, [&] { return wire::ServerMessage(sm::TeamUpdated{*up->team}); }), true);
    co_return sent(send_server_message(conn.outbound, sm::TeamDeleted{std::get<TeamChange::Removed>(ch).team_id}), true);
}

// Output messages are encoded for this connection alone. Other kinds use the message pointer as
// the key of the shared text, and the lambda copies the message only if it has to be built.
SendStatus forward_ready_made(ClientConnection& conn, const ServerMessagePtr& m) {
    if (m->kind() == wire::ServerMessage::Kind::Output) return send_server_message(conn.outbound, *m);
    return send_shared(conn, m, [&] { return *m; });
}

asio::awaitable<Outcome> on_chat_change(ClientConnection& conn, RecvResult<ServerMessagePtr>& r) {
    if (auto o = lag_or_close(conn, r, "chat change broadcast lagged")) co_return *o;
    co_return sent(forward_ready_made(conn, *r.value), true);
}

asio::awaitable<Outcome> on_update_ack(ClientConnection& conn, RecvResult<ServerMessagePtr>& r) {
    if (auto o = lag_or_close(conn, r, "update_ack broadcast lagged")) co_return *o;
    co_return sent(forward_ready_made(conn, *r.value), true);
}

// Cluster signals: a lag counts as one more signal. Without a cluster node there is no view
// to push.
asio::awaitable<Outcome> on_cluster_signal(ClientConnection&, RecvResult<Signal>& r) {
    // Serves the role, snapshot and node metrics channels. Their signals are taken off and
    // dropped, so the only thing that matters here is noticing that a channel has closed.
    co_return r.status == RecvStatus::closed ? Outcome::end : Outcome::next;
}

// A changed cluster: the client is sent the status as it is now.
asio::awaitable<Outcome> on_cluster_status(ClientConnection& conn, RecvResult<Signal>& r) {
    // The lag case is left out of the check on purpose of the result: the status is read afresh
    // below, so one push stands for however many signals were skipped.
    if (r.status == RecvStatus::closed) co_return Outcome::end;
    if (!conn.state->cluster->is_clustered()) co_return Outcome::next;
    auto status = co_await cluster::admin::cluster_status(conn.state);
    // The messages go out in order, and the first failed send ends the connection without trying
    // the rest.
    for (auto& m : status)
        if (send_server_message(conn.outbound, m)) co_return Outcome::end;
    co_return Outcome::next;
}

asio::awaitable<Outcome> on_session_killed(ClientConnection& conn, RecvResult<Uuid>& r) {
    if (auto o = lag_or_close(conn, r, "session_killed broadcast lagged")) co_return *o;
    const Uuid id = *r.value;
    log::info(log_target::server_ws, "ws: broadcasting SessionKilled to client", {{"session_id", id.to_string()}});
    std::optional<TaskHandle> forwarder;
    {
        // The lock covers only the changes to the session state. The forwarder is moved out under
        // it and aborted after it is released, so nothing that abort() sets off runs with this
        // mutex held.
        std::lock_guard lock(conn.session_state->mutex);
        forwarder = conn.session_state->remove_forwarder(id);
        // No cluster node runs here: a remote subscription is only forgotten.
        conn.session_state->remote_output_subscribers.erase(id);
    }
    // There is no forwarder if this client had none for the session, and its abort function may be
    // empty; both are tested. The abort comes before SessionKilled is queued.
    if (forwarder && forwarder->abort) forwarder->abort();
    send_server_message(conn.outbound, sm::SessionKilled{id});
    co_return Outcome::next;
}

asio::awaitable<Outcome> on_session_created(ClientConnection& conn, RecvResult<SessionInfoPtr>& r) {
    if (auto o = lag_or_close(conn, r, "session_created broadcast lagged")) co_return *o;
    // The SessionInfoPtr itself is the key for the shared text, so connections handling the same
    // event can use one encoding.
    const auto& info = *r.value;
    log::info(log_target::server_ws, "ws: broadcasting SessionCreated to client",
              {{"session_id", info->id.to_string()}});
    co_return sent(send_shared(conn, info, [&] { return wire::ServerMessage(sm::SessionCreated{*info}); }), true);
}

asio::awaitable<Outcome> on_session_updated(ClientConnection& conn, RecvResult<SessionInfoPtr>& r) {
    if (auto o = lag_or_close(conn, r, "session_resized broadcast lagged")) co_return *o;
    const auto& info = *r.value;
    co_return sent(send_shared(conn, info, [&] { return wire::ServerMessage(sm::SessionUpdated{*info}); }), true);
}

// A claim taken, taken over or released, on this node or on another one: every client learns it.
asio::awaitable<Outcome> on_session_claimed(ClientConnection& conn, RecvResult<session::SessionClaimChange>& r) {
    if (auto o = lag_or_close(conn, r, "session_claimed broadcast lagged")) co_return *o;
    const auto& claim = *r.value;
    // The change arrives by value, with no shared pointer to use as a key, so each connection
    // encodes its own copy.
    co_return sent(send_server_message(conn.outbound, sm::SessionClaimed{claim.session_id, claim.claimed_by, claim.claim_id}),
                   true);
}

asio::awaitable<Outcome> on_agent_idle(ClientConnection& conn, RecvResult<AgentIdleEvent>& r) {
    if (auto o = lag_or_close(conn, r, "agent_idle broadcast lagged")) co_return *o;
    const auto& e = *r.value;
    co_return sent(send_server_message(conn.outbound, sm::AgentIdle{e.session_id, e.chat_id, e.session_name,
                                                                     e.working_dir, e.detail}),
                   true);
}

// Sends the same AgentIdle message as on_agent_idle, so the client cannot tell from it which
// channel the event came through. A field added to one has to be added to the other.
asio::awaitable<Outcome> on_remote_agent_idle(ClientConnection& conn, RecvResult<AgentIdleEvent>& r) {
    if (auto o = lag_or_close(conn, r, "remote_agent_idle broadcast lagged")) co_return *o;
    const auto& e = *r.value;
    co_return sent(send_server_message(conn.outbound, sm::AgentIdle{e.session_id, e.chat_id, e.session_name,
                                                                     e.working_dir, e.detail}),
                   true);
}

asio::awaitable<Outcome> on_remote_update(ClientConnection& conn, RecvResult<UpdateAnnouncement>& r) {
    if (auto o = lag_or_close(conn, r, "remote_update_available broadcast lagged")) co_return *o;
    const auto& u = *r.value;
    co_return sent(send_server_message(conn.outbound, sm::RemoteUpdateAvailable{u.manifest_url, u.manifest_version,
                                                                                 u.manifest_build_date,
                                                                                 u.daemon_version}),
                   true);
}

asio::awaitable<Outcome> on_cluster_preferences(ClientConnection& conn, RecvResult<ClusterPreferencesPtr>& r) {
    if (auto o = lag_or_close(conn, r, "cluster_preferences broadcast lagged")) co_return *o;
    const auto& p = *r.value;
    co_return sent(send_shared(conn, p, [&] { return wire::ServerMessage(sm::ClusterPreferences{*p}); }), true);
}

asio::awaitable<Outcome> on_notes_changed(ClientConnection& conn, RecvResult<Signal>& r) {
    if (auto o = lag_or_close(conn, r, "notes_changed broadcast lagged")) co_return *o;
    // The signal carries no data and the message is built from its kind alone: the client learns
    // that notes changed, not which ones.
    co_return sent(send_server_message(conn.outbound, wire::ServerMessage(wire::ServerMessage::Kind::NotesChanged)),
                   true);
}

asio::awaitable<Outcome> on_ssh_changed(ClientConnection& conn, RecvResult<Signal>& r) {
    if (auto o = lag_or_close(conn, r, "ssh_changed broadcast lagged")) co_return *o;
    // The signal names no change, so the lists are fetched anew for each one received. A lagged
    // result has already returned above and pushes nothing by itself.
    auto lists = co_await ssh::ssh_lists_for_push(conn.state);
    for (const auto& message : lists)
        if (send_server_message(conn.outbound, message)) co_return Outcome::end;
    co_return Outcome::next;
}

}  // namespace

std::vector<std::unique_ptr<EventSource>> make_event_sources(DaemonState& s) {
    // In the subscription order; the claim, resize and local agent-idle channels join when the
    // session manager provides them.
    std::vector<std::unique_ptr<EventSource>> out;
    add<TaskPtr>(out, s.task_update_tx, on_task_update);
    add<TaskRunPtr>(out, s.task_run_tx, on_task_run);
    add<Uuid>(out, s.task_delete_tx, on_task_delete);
    add<RemoteTaskEvent>(out, s.remote_task_tx, on_remote_task);
    add<TeamChange>(out, s.team_change_tx, on_team_change);
    add<Signal>(out, s.cluster_role_tx, on_cluster_signal);
    add<Signal>(out, s.cluster_status_tx, on_cluster_status);
    add<Signal>(out, s.snapshot_tx, on_cluster_signal);
    add<Uuid>(out, s.session_killed_tx, on_session_killed);
    add<SessionInfoPtr>(out, s.session_created_tx, on_session_created);
    // The session manager may be null. Its three channels are then left out, giving 18 sources
    // instead of 21, so no code may rely on a fixed index in this vector.
    if (s.session_manager) add<SessionInfoPtr>(out, s.session_manager->session_updated_tx(), on_session_updated);
    if (s.session_manager) add<session::SessionClaimChange>(out, s.session_manager->claim_tx(), on_session_claimed);
    if (s.session_manager) add<AgentIdleEvent>(out, s.session_manager->agent_idle_tx(), on_agent_idle);
    add<AgentIdleEvent>(out, s.remote_agent_idle_tx, on_remote_agent_idle);
    add<UpdateAnnouncement>(out, s.remote_update_available_tx, on_remote_update);
    add<ServerMessagePtr>(out, s.update_ack_tx, on_update_ack);
    add<ClusterPreferencesPtr>(out, s.cluster_preferences_tx, on_cluster_preferences);
    add<Signal>(out, s.notes_changed_tx, on_notes_changed);
    add<Signal>(out, s.ssh_changed_tx, on_ssh_changed);
    add<Signal>(out, s.node_metrics_changed_tx, on_cluster_signal);
    add<ServerMessagePtr>(out, s.chat_change_tx, on_chat_change);
    return out;
}

}  // namespace velk::server
