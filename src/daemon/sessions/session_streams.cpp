/*
 * Answers a connection's requests to attach, detach, open, close, subscribe and unsubscribe, and
 * sets up the output streams behind them. Each stream is registered by session id in the
 * connection's ConnectionSessionState and is fed either by the local session's broadcast
 * (spawn_output_task) or by another node through the cluster (start_remote_stream). Attach and
 * subscribe first clear away a finished stream, then look for a registered one, and only then make
 * a new one. A relayed stream carries a subscriber id, so whatever remove_stream returns goes on
 * to end_remote_subscription. Opening and closing move no output: they only take and give back an
 * attachment in the manager.
 */
#include "daemon/sessions/session_streams.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/cluster_sessions.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/sessions/relayed_output_stream.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/sessions/session_needs.hpp"

namespace velk::sessions {

namespace asio = boost::asio;
namespace sm = wire::server_message;

namespace {

// Best effort: a session that is gone makes get_session throw, which is swallowed here, and one
// without a terminal is left as it is. Callers therefore cannot tell whether a repaint was asked
// for.
void request_pty_repaint(SessionManager& manager, const Uuid& id) {
    try {
        manager.lookups().get_session(id)->change([](SessionState& st) {
            if (st.pty) st.pty->request_repaint();
        });
    } catch (const std::exception&) {
    }
}

// Where a local session's viewer that lost output is caught up from: the session's ring.
class LocalHistory final : public OutputHistory {
public:
    LocalHistory(std::shared_ptr<SessionManager> manager, Uuid id) : manager_(std::move(manager)), id_(id) {}

    // Yields the ring's chunks after the given sequence number, or a replay marked as a gap when
    // the ring no longer reaches back that far. Exceptions stop here, so a session that has left
    // the table reads as "nothing to catch up from" and does not throw into the stream.
    std::optional<RingReplay> since(std::uint64_t after) const override {
        try {
            return manager_->lookups().output_ring_since(id_, after);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    void repaint() const override { request_pty_repaint(*manager_, id_); }

private:
    // Shared ownership: a stream that holds this history keeps the manager alive too.
    std::shared_ptr<SessionManager> manager_;
    const Uuid id_;
};

// Does nothing for a local stream, which has no subscriber id, or when no cluster link runs here,
// so callers pass on the result of remove_stream unchecked.
void end_remote_subscription(const SessionNeeds& state, const std::optional<Uuid>& subscriber) {
    if (!subscriber) return;
    if (auto node = state.session_manager->ownership().link())
        cluster_sessions(*node).unsubscribe_remote_output(*subscriber);
}

// Clears a stream that has ended but is still registered; without this, has_stream would report it
// and the caller would answer Attached with no output flowing. It starts no new stream itself:
// that is left to the caller, which must run this before it asks has_stream.
asio::awaitable<void> ensure_output_task(SessionNeeds state, std::shared_ptr<rpc::ConnectionSessionState> st, Uuid id) {
    std::optional<Uuid> subscriber;
    if (!st->take_finished_stream(id, subscriber)) co_return;
    log::warn(log_target::server_session_handlers, "ws: output task was finished but still registered; resubscribing",
              {{"session_id", id.to_string()}});
    end_remote_subscription(state, subscriber);
}

// The output of a session another node runs, relayed by the cluster into a stream this
// connection's loop polls as it polls a local session's (relayed_output_stream.hpp); registered
// like a local one so detach and unsubscribe end it. Throws rpc::Unreachable when the node cannot
// be asked for it. A live-only stream is answered once the owner streams it, so what the session
// prints after the answer reaches the client; a leader asked for a session whose owner nobody
// knows must begin it, or the session is nowhere.
asio::awaitable<void> start_remote_stream(SessionNeeds state, std::shared_ptr<rpc::ConnectionSessionState> st,
                                          StreamSinks sinks, Uuid id, rpc::OutputFrom from,
                                          std::optional<std::uint64_t> from_seq) {
    const Uuid node = from.node;
    auto cluster = state.session_manager->ownership().link();
    if (!cluster) throw rpc::Unreachable("no cluster node runs here");
    // The stream needs a plain number and takes 0 when the client named none, while the owner is
    // sent the optional itself below and so can still tell "from the start" from "live only".
    auto relayed = relayed_output_stream(id, from_seq.value_or(0), std::move(sinks.client));
    auto stream = std::move(relayed.stream);
    Uuid subscriber;
    try {
        // Nothing is registered with the connection yet, so a failure here leaves no stream behind
        // and only has to be turned into Unreachable for the caller.
        subscriber = cluster_sessions(*cluster).subscribe_remote_output(node, id, from_seq, std::move(relayed.sink));
    } catch (const std::exception& e) {
        log::warn(log_target::server_session_handlers, "remote output subscription failed",
                  {{"session_id", id.to_string()}, {"error", e.what()}});
        throw rpc::Unreachable(e.what());
    }
    // However the stream ends here (detach, unsubscribe, the client's departure), the node hears
    // it at once: the owner stops sending when no follower is left.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    // The flag is shared by all copies of this function, and the exchange lets only the first call
    // act. The stream and the link are held weakly, so the stop function keeps neither alive, and
    // it still works when one of them is already gone.
    rpc::TaskHandle handle{[stopped, weak_stream = std::weak_ptr<ViewerStream>(stream),
                            weak = std::weak_ptr<ClusterLink>(cluster), subscriber] {
                               if (stopped->exchange(true)) return;
                               if (auto s = weak_stream.lock()) s->stop();
                               if (auto link = weak.lock())
                                   cluster_sessions(*link).unsubscribe_remote_output(subscriber);
                           },
                           stream->finished(), stream};
    // The subscriber id is stored beside the handle so that a later remove_stream gives it back
    // for the unsubscribe.
    st->add_stream(id, std::move(handle), subscriber);
    // Only a resume from a known owner returns at once. A live-only stream from a known owner
    // waits for the start but is kept even if it never begins; with an unknown owner the wait
    // decides, whether or not from_seq was given.
    if (from_seq && !from.owner_unknown) co_return;
    const bool begun = co_await cluster_sessions(*cluster).remote_output_started(subscriber);
    if (begun || !from.owner_unknown) co_return;
    // The stream was registered before the wait, so it has to be taken out again, or the
    // connection would go on counting a session that was not found as streamed.
    end_remote_subscription(state, st->remove_stream(id));
    throw rpc::NotHere("session " + id.to_string() + " not found");
}

// Starts a local session's stream, replaying from the ring first when from_seq is given. Returns
// none on success and the error text when the session's output cannot be subscribed to; a failed
// ring read or repaint does not count as failure.
asio::awaitable<std::optional<std::string>> resume_session_output(SessionNeeds state,
                                                                  std::shared_ptr<rpc::ConnectionSessionState> st,
                                                                  StreamSinks sinks, Uuid id,
                                                                  std::optional<std::uint64_t> from_seq) {
    auto manager = state.session_manager;
    std::optional<BroadcastReceiver<OutputChunk>> rx;
    try {
        // Subscribed before the ring is read: a chunk printed between the two steps is then in the
        // receiver, the replay or both, but never lost. The overlap is dealt with by handing
        // replayed_through to the stream as its last sequence number.
        rx.emplace(manager->subscribe_output(id));
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    std::uint64_t replayed_through = 0;
    if (from_seq) {
        std::optional<RingReplay> replay;
        try {
            replay = manager->lookups().output_ring_since(id, *from_seq);
        } catch (const std::exception&) {
        }
        // A gap replays nothing, since the chunks that remain would not join up with what the
        // client has. The client is told the last sequence number where a resync channel was
        // given, and the live stream starts from 0.
        if (replay && replay->gap) {
            log::info(log_target::server_session_handlers, "resume: gap predates ring, requesting client resync",
                      {{"session_id", id.to_string()}, {"from_seq", *from_seq}, {"last_seq", replay->last_seq}});
            if (sinks.resync) {
                sm::ResyncRequired resync{id, replay->last_seq};
                co_await sinks.resync->push(std::move(resync));
            }
        } else if (replay) {
            for (auto& c : replay->chunks) {
                rpc::OutputItem item{id, c.seq, {}, c.bytes};
                // Only chunks the channel accepted are counted. With from_seq 40 and chunks 41, 42
                // and 43 in the ring, a full replay ends at 43; if the push of 42 is refused, the
                // loop stops and the stream starts from 41.
                if (!co_await sinks.output.push(std::move(item))) break;
                replayed_through = std::max(replayed_through, c.seq);
            }
            log::debug(log_target::server_session_handlers, "resume: replayed buffered frames from ring",
                       {{"session_id", id.to_string()},
                        {"from_seq", *from_seq},
                        {"replayed", replay->chunks.size()},
                        {"replayed_through", replayed_through}});
        }
    }
    spawn_output_task(manager, id, std::move(*rx), replayed_through, sinks, *st);
    // Only a resuming client gets the repaint, and only after its stream is registered, so that
    // the redrawn screen reaches it through that stream.
    if (from_seq) {
        try {
            manager->lookups().get_session(id)->change([](SessionState& st) {
                if (st.pty) st.pty->request_repaint();
            });
        } catch (const std::exception& e) {
            log::debug(log_target::server_session_handlers, "resume: repaint nudge failed (non-fatal)",
                       {{"session_id", id.to_string()}, {"error", e.what()}});
        }
    }
    co_return std::nullopt;
}

}  // namespace

// Name "desk" on connection "c7" gives "desk (c7)"; without a name it is "unknown (c7)". An empty
// name counts as a name and gives " (c7)".
std::string client_label(const std::string& connection_id, const std::optional<std::string>& client_name) {
    return client_name.value_or("unknown") + " (" + connection_id + ")";
}

void spawn_output_task(std::shared_ptr<SessionManager> manager, Uuid id, BroadcastReceiver<OutputChunk> receiver,
                       std::uint64_t last_seq, StreamSinks sinks, rpc::ConnectionSessionState& st) {
    // Must come before the next line, which moves the manager away. The lease goes into the
    // handle, so the attachment is held as long as the handle is.
    auto lease = hold_attachment(manager->attachments(), id);
    auto history = std::make_shared<const LocalHistory>(std::move(manager), id);
    auto stream =
        std::make_shared<ViewerStream>(id, std::move(receiver), last_seq, std::move(history), std::move(sinks.client));
    // The stop function holds the stream weakly; the handle owns it through its own pointer.
    rpc::TaskHandle handle{[weak = std::weak_ptr<ViewerStream>(stream)] {
                               if (auto s = weak.lock()) s->stop();
                           },
                           stream->finished(), stream, std::move(lease)};
    // A stream this one replaces is stopped, so the client never gets a session's output twice.
    st.add_stream(id, std::move(handle));
}

// Attaching twice is harmless: an existing stream is kept, and the session only becomes the
// connection's current one again. A relayed stream's Unreachable or NotHere passes through to the
// caller as an exception, while a failed local subscription is answered as an error message.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::Attach>> attach_session(
    SessionNeeds state, std::shared_ptr<rpc::ConnectionSessionState> st, StreamSinks sinks, Uuid id,
    std::optional<rpc::OutputFrom> from_node) {
    auto manager = state.session_manager;
    log::info(log_target::server_session_handlers, "ws: Attach requested", {{"session_id", id.to_string()}});
    co_await ensure_output_task(state, st, id);
    const bool already = st->has_stream(id);
    log::debug(log_target::server_session_handlers, "ws: Attach - pre-subscribe state",
               {{"session_id", id.to_string()}, {"already_subscribed", already}});
    // Set when the session is not live here. Its output is still subscribed to, and the client
    // then gets SessionKilled after Attached, so it learns that the attach worked and that the
    // program has ended.
    bool attach_to_dead = false;
    if (!already && from_node) {
        log::info(log_target::server_session_handlers,
                  "ws: Attach - session owned by peer node, subscribing via cluster",
                  {{"session_id", id.to_string()}, {"owner_node_id", from_node->node.to_string()}});
        co_await start_remote_stream(state, st, sinks, id, *from_node, std::nullopt);
        log::info(log_target::server_session_handlers, "ws: Attach - peer subscription succeeded",
                  {{"session_id", id.to_string()}});
    } else if (!already) {
        if (manager->lookups().is_local_live_session(id)) {
            log::info(log_target::server_session_handlers, "ws: Attach - session found locally (live)",
                      {{"session_id", id.to_string()}});
        } else if (manager->lookups().ended_here(id)) {
            log::info(log_target::server_session_handlers, "ws: Attach - session ended on this node",
                      {{"session_id", id.to_string()}});
            attach_to_dead = true;
        } else {
            log::info(log_target::server_session_handlers,
                      manager->ownership().link()
                          ? "ws: Attach - session owned by this node (not live), subscribing locally"
                          : "ws: Attach - standalone mode, subscribing locally",
                      {{"session_id", id.to_string()}});
            attach_to_dead = true;
        }
        try {
            auto rx = manager->subscribe_output(id);
            // The 0 means no earlier output was replayed: an attach reads nothing from the ring,
            // unlike a subscription with from_seq.
            spawn_output_task(manager, id, std::move(rx), 0, sinks, *st);
        } catch (const std::exception& e) {
            co_return rpc::error_message(e.what());
        }
    }
    st->set_current(id);
    log::info(log_target::server_session_handlers, "ws: Attach complete - client attached",
              {{"session_id", id.to_string()}, {"attach_to_dead", attach_to_dead}});
    wire::Answer<wire::ClientMessageKind::Attach> out = sm::Attached{id};
    if (attach_to_dead) out.send(sm::SessionKilled{id});
    co_return out;
}

// The answer is Detached whether or not a stream was registered, so a client may repeat the
// request.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::Detach>> detach_stream(
    SessionNeeds state, std::shared_ptr<rpc::ConnectionSessionState> st, Uuid id) {
    const auto subscriber = st->remove_stream(id);
    st->clear_current(id);
    end_remote_subscription(state, subscriber);
    co_return sm::Detached{id};
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::OpenSession>> open_session(
    SessionNeeds state, std::shared_ptr<rpc::ConnectionSessionState> st, Uuid id) {
    auto manager = state.session_manager;
    // Answers with the session's record as it is now, or with nothing if the record has gone in
    // the meantime.
    auto current = [&]() -> wire::Answer<wire::ClientMessageKind::OpenSession> {
        try {
            return sm::SessionUpdated{manager->lookups().get_session(id)->info()};
        } catch (const std::exception&) {
            return wire::no_reply;
        }
    };
    // A connection holds at most one attachment per session this way: a second open must not
    // attach again, because close_session detaches just once.
    if (st->is_open(id)) co_return current();
    // With a cluster link the session's record may still be on its way, so up to 10 attempts are
    // made with 9 pauses of 300 ms between them, about 2.7 s before "not found". Without a link
    // nothing could bring it, and one attempt decides.
    const int max_attempts = manager->ownership().link() ? 10 : 1;
    for (int i = 0; i < max_attempts; ++i) {
        if (i >= 1) co_await sleep_for(std::chrono::milliseconds(300));
        try {
            manager->attachments()->attach(id);
            // Recorded only after attach has succeeded, so that a failed attempt leaves nothing
            // for close_session to give back.
            st->add_open(id);
            if (i >= 1)
                log::info(log_target::server_session_handlers, "OpenSession: local subscribe succeeded after retry",
                          {{"session_id", id.to_string()}, {"attempt", i + 1}});
            co_return current();
        } catch (const std::exception& e) {
            if (i == 0)
                log::debug(log_target::server_session_handlers, "OpenSession: local subscribe failed, checking cluster",
                           {{"session_id", id.to_string()}, {"error", e.what()}});
        }
        if (i + 1 < max_attempts)
            log::debug(log_target::server_session_handlers, "OpenSession: session not found yet, retrying",
                       {{"session_id", id.to_string()}, {"attempt", i + 1}, {"max_attempts", max_attempts}});
    }
    log::warn(log_target::server_session_handlers, "OpenSession: session not found locally or in cluster",
              {{"session_id", id.to_string()}});
    co_return rpc::error_message("session " + id.to_string() + " not found");
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::CloseSession>> close_session(
    SessionNeeds state, std::shared_ptr<rpc::ConnectionSessionState> st, Uuid id) {
    auto manager = state.session_manager;
    // Only an open this connection made is given back; otherwise a stray close would take away
    // another client's attachment. A detach that fails is ignored, since the connection has
    // already let go.
    if (st->remove_open(id)) {
        try {
            manager->attachments()->detach(id);
        } catch (const std::exception&) {
        }
    }
    // The record of a session this node holds (its own or a copy of another node's); a close of
    // one it does not know is a client letting go of nothing, and is not answered.
    try {
        auto info = manager->lookups().get_session(id)->info();
        co_return sm::SessionUpdated{std::move(info)};
    } catch (const std::exception&) {
        co_return wire::no_reply;
    }
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SubscribeOutput>> subscribe_session_output(
    SessionNeeds state, std::shared_ptr<rpc::ConnectionSessionState> st, StreamSinks sinks, Uuid id,
    std::optional<std::uint64_t> from_seq, std::optional<rpc::OutputFrom> from_node) {
    auto manager = state.session_manager;
    log::info(log_target::server_session_handlers, "ws: SubscribeOutput requested",
              {{"session_id", id.to_string()}, {"from_seq", from_seq ? std::to_string(*from_seq) : "none"}});
    co_await ensure_output_task(state, st, id);
    // A resume replaces the running stream, because a replay has to come before the live output.
    // Without from_seq the existing stream stays and the next line answers at once.
    if (from_seq) end_remote_subscription(state, st->remove_stream(id));
    if (st->has_stream(id)) co_return sm::Attached{id};
    if (from_node) {
        co_await start_remote_stream(state, st, sinks, id, *from_node, from_seq);
        co_return sm::Attached{id};
    }
    // A dead session replays nothing.
    if (!manager->lookups().is_local_live_session(id) && !manager->ownership().link()) from_seq.reset();
    auto refused = co_await resume_session_output(state, st, sinks, id, from_seq);
    if (refused) co_return rpc::error_message(*refused);
    co_return sm::Attached{id};
}

// Has the same effect as detach_stream, including clearing the current session, although
// subscribing never sets it.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::UnsubscribeOutput>> unsubscribe_session_output(
    SessionNeeds state, std::shared_ptr<rpc::ConnectionSessionState> st, Uuid id) {
    log::info(log_target::server_session_handlers, "ws: UnsubscribeOutput requested", {{"session_id", id.to_string()}});
    const auto subscriber = st->remove_stream(id);
    st->clear_current(id);
    end_remote_subscription(state, subscriber);
    co_return sm::Detached{id};
}

}  // namespace velk::sessions
