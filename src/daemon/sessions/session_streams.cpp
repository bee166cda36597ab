#include "daemon/sessions/session_streams.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/repeated_warning.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/wake_group.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/sessions/output_lag.hpp"
#include "daemon/sessions/relayed_output_stream.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/sessions/session_needs.hpp"

namespace velk::sessions {

namespace asio = boost::asio;
namespace sm = wire::server_message;

namespace {

void request_pty_repaint(SessionManager& manager, const Uuid& id) {
    try {
        manager.lookups().get_session(id)->change([](SessionState& st) {
            if (st.pty) st.pty->request_repaint();
        });
    } catch (const std::exception&) {
    }
}

// One local session's output, moved by the connection's own loop (no task of its own): the
// broadcast wakes the loop, the loop queues the chunks for the writer.
class LocalOutputStream final : public rpc::OutputStream {
public:
    LocalOutputStream(Uuid id, BroadcastReceiver<OutputChunk> rx, std::uint64_t last_seq,
                      std::shared_ptr<SessionManager> manager, std::string client)
        : id_(id), rx_(std::move(rx)), last_seq_(last_seq), manager_(std::move(manager)), client_(std::move(client)) {}

    ~LocalOutputStream() override {
        if (auto burst = lag_warning_.take_pending()) log_output_lag(id_, *burst);
        finished_->store(true);
    }

    std::shared_ptr<std::atomic<bool>> finished() const { return finished_; }
    void stop() { stopped_.store(true); }

    Poll poll(std::vector<rpc::OutputItem>& out, std::size_t room, std::size_t room_bytes,
              std::vector<wire::ServerMessage>& notices) override {
        if (stopped_.load() || ended_) return Poll::ended;
        // Armed: its wake-up is on its way once something was sent, and this loop may well be
        // here first (it stays awake for a keystroke's echo).
        if ((*waiting_ || disarmed_) && !rx_.may_have_value()) return Poll::idle;
        const std::size_t start = out.size();
        auto moved = [&] { return out.size() > start; };
        // The program may have fallen silent while this reader was behind: its last lines come
        // from the ring now, not when some later chunk happens to arrive.
        std::size_t bytes = 0;
        if (shedding_) {
            switch (catch_up_from_ring(out, start + room, room_bytes, bytes)) {
                case Replay::caught_up: shedding_ = false; break;
                case Replay::unavailable:
                    shedding_ = false;
                    reset_next_ = true;
                    break;
                case Replay::stale:
                    shedding_ = false;
                    show_present(out, notices, 0, start + room);
                    return Poll::moved;
                case Replay::still_full: return Poll::moved;
            }
        }
        if (out.size() - start >= room || bytes >= room_bytes) return Poll::moved;
        chunks_.clear();
        auto r = rx_.try_recv_some(chunks_, room - (out.size() - start), room_bytes - bytes);
        switch (r.status) {
            case RecvStatus::empty: break;
            case RecvStatus::closed:
                ended_ = true;
                finished_->store(true);
                break;
            case RecvStatus::lagged:
                if (auto burst = lag_warning_.note(r.skipped)) log_output_lag(id_, *burst);
                if (notice_due()) {
                    notices.push_back(output_lagged_notice(id_, r.skipped));
                    log::debug(log_target::server_session_handlers,
                               "slow client: lagged behind the session's output; will replay from ring",
                               {{"session_id", id_.to_string()}, {"client", client_}});
                }
                shedding_ = true;
                request_pty_repaint(*manager_, id_);
                // Come back at once: the ring replay goes out on the next poll.
                return Poll::moved;
            case RecvStatus::ok:
                if (stale(chunks_.front())) {
                    const auto skipped = chunks_.size();
                    chunks_.clear();
                    show_present(out, notices, skipped, start + room);
                    return Poll::moved;
                }
                for (auto& chunk : chunks_) {
                    if (chunk.seq <= last_seq_) continue;
                    if (reset_next_) {
                        // A hole the ring could not fill: the client's terminal starts over.
                        out.push_back(
                            rpc::OutputItem{id_, chunk.seq, std::string(kTerminalResetPrefix) + chunk.data(), nullptr});
                        reset_next_ = false;
                    } else {
                        // The chunk's own bytes, shared with the other readers.
                        out.push_back(rpc::OutputItem{id_, chunk.seq, {}, std::move(chunk.bytes)});
                    }
                    last_seq_ = chunk.seq;
                }
                chunks_.clear();
                break;
        }
        if (!moved()) return ended_ ? Poll::ended : Poll::idle;
        return Poll::moved;
    }

    bool ready() const override { return stopped_.load() || ended_ || shedding_ || reset_next_ || rx_.ready(); }
    void arm(const asio::any_io_executor& executor, const std::function<void()>& wake) override {
        if (*waiting_ || stopped_.load()) return;
        *waiting_ = true;
        disarmed_ = false;
        if (!group_) group_ = WakeGroup::of(rx_, executor);
        group_->arm(rx_, executor, waiting_.get(), [waiting = waiting_, wake] {
            *waiting = false;
            wake();
        });
    }

    void disarm() override {
        if (!*waiting_) return;
        *waiting_ = false;
        disarmed_ = true;  // until armed again, polled without the lock as when armed
        group_->disarm(rx_, waiting_.get());
    }

private:
    enum class Replay { caught_up, still_full, unavailable, stale };

    static bool stale(const OutputChunk& chunk) {
        return chunk.at != std::chrono::steady_clock::time_point{} &&
               std::chrono::steady_clock::now() - chunk.at > kViewerStaleAfter;
    }

    // Too far behind in time: what it has not read is let go (giving its memory back), and its
    // terminal starts over from the ring's last screenful, so it shows what the session shows now.
    void show_present(std::vector<rpc::OutputItem>& out, std::vector<wire::ServerMessage>& notices, std::uint64_t taken,
                      std::size_t limit) {
        const auto skipped = taken + rx_.skip_to_latest();
        if (auto burst = lag_warning_.note(skipped)) log_output_lag(id_, *burst);
        if (notice_due()) notices.push_back(output_lagged_notice(id_, skipped));
        std::vector<OutputChunk> screen;
        try {
            screen = manager_->lookups().output_ring_tail(id_, kPresentScreenBytes);
        } catch (const std::exception&) {
        }
        std::erase_if(screen, [&](const OutputChunk& c) { return c.seq <= last_seq_; });
        const auto fits = limit > out.size() ? limit - out.size() : 1;
        if (screen.size() > fits) screen.erase(screen.begin(), screen.end() - static_cast<std::ptrdiff_t>(fits));
        if (screen.empty()) {
            reset_next_ = true;
            return;
        }
        out.push_back(rpc::OutputItem{id_, screen.front().seq,
                                      std::string(kTerminalResetPrefix) + screen.front().data(), nullptr});
        for (std::size_t i = 1; i < screen.size(); ++i)
            out.push_back(rpc::OutputItem{id_, screen[i].seq, {}, std::move(screen[i].bytes)});
        last_seq_ = screen.back().seq;
        reset_next_ = false;
        request_pty_repaint(*manager_, id_);
    }

    // Fills the hole after `last_seq_` from the session's ring, up to `limit` items in `out` and
    // `max_bytes` (counted in `bytes`).
    Replay catch_up_from_ring(std::vector<rpc::OutputItem>& out, std::size_t limit, std::size_t max_bytes,
                              std::size_t& bytes) {
        RingReplay replay;
        try {
            replay = manager_->lookups().output_ring_since(id_, last_seq_);
        } catch (const std::exception&) {
            return Replay::unavailable;
        }
        if (replay.gap) return Replay::unavailable;
        for (auto& c : replay.chunks) {
            if (c.seq <= last_seq_) continue;
            if (stale(c)) return Replay::stale;
            if (out.size() >= limit || bytes >= max_bytes) return Replay::still_full;
            bytes += c.byte_size();
            out.push_back(rpc::OutputItem{id_, c.seq, {}, c.bytes});
            last_seq_ = c.seq;
        }
        return Replay::caught_up;
    }

    bool notice_due() {
        auto now = std::chrono::steady_clock::now();
        if (last_notice_ && now - *last_notice_ < kLagNoticeInterval) return false;
        last_notice_ = now;
        return true;
    }

    const Uuid id_;
    BroadcastReceiver<OutputChunk> rx_;
    std::uint64_t last_seq_;
    std::shared_ptr<SessionManager> manager_;
    const std::string client_;
    std::vector<OutputChunk> chunks_;
    bool shedding_ = false;
    bool reset_next_ = false;
    bool ended_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_notice_;
    // A receiver that keeps lagging would log on every chunk: one line per interval instead.
    RepeatedWarning lag_warning_;
    std::atomic<bool> stopped_{false};
    std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
    // Armed and not yet woken: nothing new can be there, so polling skips the channel's lock.
    std::shared_ptr<bool> waiting_ = std::make_shared<bool>(false);
    bool disarmed_ = false;
    std::shared_ptr<WakeGroup> group_;
};

void end_remote_subscription(const SessionNeeds& state, const std::optional<Uuid>& subscriber) {
    if (!subscriber) return;
    if (auto node = state.session_manager->ownership().link()) node->unsubscribe_remote_output(*subscriber);
}

asio::awaitable<void> ensure_output_task(Lasting<const SessionNeeds> state,
                                         std::shared_ptr<rpc::ConnectionSessionState> st, Uuid id) {
    std::optional<Uuid> subscriber;
    if (!st->take_finished_stream(id, subscriber)) co_return;
    log::warn(log_target::server_session_handlers, "ws: output task was finished but still registered; resubscribing",
              {{"session_id", id.to_string()}});
    end_remote_subscription(*state, subscriber);
}

// The output of a session another node runs, relayed by the cluster into a stream this
// connection's loop polls as it polls a local session's (relayed_output_stream.hpp); registered
// like a local one so detach and unsubscribe end it. Throws rpc::Unreachable when the node cannot
// be asked for it. A live-only stream is answered once the owner streams it, so what the session
// prints after the answer reaches the client; a leader asked for a session whose owner nobody
// knows must begin it, or the session is nowhere.
asio::awaitable<void> start_remote_stream(Lasting<const SessionNeeds> state,
                                          std::shared_ptr<rpc::ConnectionSessionState> st, StreamSinks sinks, Uuid id,
                                          rpc::OutputFrom from, std::optional<std::uint64_t> from_seq) {
    const Uuid node = from.node;
    auto cluster = state->session_manager->ownership().link();
    if (!cluster) throw rpc::Unreachable("no cluster node runs here");
    auto stream = std::make_shared<RelayedOutputStream>(id, from_seq.value_or(0), std::move(sinks.client));
    Uuid subscriber;
    try {
        subscriber = cluster->subscribe_remote_output(node, id, from_seq, stream->sink());
    } catch (const std::exception& e) {
        log::warn(log_target::server_session_handlers, "remote output subscription failed",
                  {{"session_id", id.to_string()}, {"error", e.what()}});
        throw rpc::Unreachable(e.what());
    }
    // However the stream ends here (detach, unsubscribe, the client's departure), the node hears
    // it at once: the owner stops sending when no follower is left.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    rpc::TaskHandle handle{[stopped, weak_stream = std::weak_ptr<RelayedOutputStream>(stream),
                            weak = std::weak_ptr<ClusterLink>(cluster), subscriber] {
                               if (stopped->exchange(true)) return;
                               if (auto s = weak_stream.lock()) s->stop();
                               if (auto link = weak.lock()) link->unsubscribe_remote_output(subscriber);
                           },
                           stream->finished(), stream};
    st->add_stream(id, std::move(handle), subscriber);
    if (from_seq && !from.owner_unknown) co_return;
    const bool begun = co_await cluster->remote_output_started(subscriber);
    if (begun || !from.owner_unknown) co_return;
    end_remote_subscription(*state, st->remove_stream(id));
    throw rpc::NotHere("session " + id.to_string() + " not found");
}

asio::awaitable<std::optional<std::string>> resume_session_output(Lasting<const SessionNeeds> state,
                                                                  std::shared_ptr<rpc::ConnectionSessionState> st,
                                                                  StreamSinks sinks, Uuid id,
                                                                  std::optional<std::uint64_t> from_seq) {
    auto manager = state->session_manager;
    std::optional<BroadcastReceiver<OutputChunk>> rx;
    try {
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

std::string client_label(const std::string& connection_id, const std::optional<std::string>& client_name) {
    return client_name.value_or("unknown") + " (" + connection_id + ")";
}

void spawn_output_task(std::shared_ptr<SessionManager> manager, Uuid id, BroadcastReceiver<OutputChunk> receiver,
                       std::uint64_t last_seq, StreamSinks sinks, rpc::ConnectionSessionState& st) {
    auto lease = hold_attachment(manager->attachments(), id);
    auto stream = std::make_shared<LocalOutputStream>(id, std::move(receiver), last_seq, std::move(manager),
                                                      std::move(sinks.client));
    rpc::TaskHandle handle{[weak = std::weak_ptr<LocalOutputStream>(stream)] {
                               if (auto s = weak.lock()) s->stop();
                           },
                           stream->finished(), stream, std::move(lease)};
    // A stream this one replaces is stopped, so the client never gets a session's output twice.
    st.add_stream(id, std::move(handle));
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::Attach>> attach_session(
    Lasting<const SessionNeeds> state, std::shared_ptr<rpc::ConnectionSessionState> st, StreamSinks sinks, Uuid id,
    std::optional<rpc::OutputFrom> from_node) {
    auto manager = state->session_manager;
    log::info(log_target::server_session_handlers, "ws: Attach requested", {{"session_id", id.to_string()}});
    co_await ensure_output_task(state, st, id);
    const bool already = st->has_stream(id);
    log::debug(log_target::server_session_handlers, "ws: Attach - pre-subscribe state",
               {{"session_id", id.to_string()}, {"already_subscribed", already}});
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

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::Detach>> detach_stream(
    Lasting<const SessionNeeds> state, std::shared_ptr<rpc::ConnectionSessionState> st, Uuid id) {
    const auto subscriber = st->remove_stream(id);
    st->clear_current(id);
    end_remote_subscription(*state, subscriber);
    co_return sm::Detached{id};
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::OpenSession>> open_session(
    Lasting<const SessionNeeds> state, std::shared_ptr<rpc::ConnectionSessionState> st, Uuid id) {
    auto manager = state->session_manager;
    auto current = [&]() -> wire::Answer<wire::ClientMessageKind::OpenSession> {
        try {
            return sm::SessionUpdated{manager->lookups().get_session(id)->info()};
        } catch (const std::exception&) {
            return wire::no_reply;
        }
    };
    if (st->is_open(id)) co_return current();
    const int max_attempts = manager->ownership().link() ? 10 : 1;
    for (int i = 0; i < max_attempts; ++i) {
        if (i >= 1) co_await sleep_for(std::chrono::milliseconds(300));
        try {
            manager->attachments()->attach(id);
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
    Lasting<const SessionNeeds> state, std::shared_ptr<rpc::ConnectionSessionState> st, Uuid id) {
    auto manager = state->session_manager;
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
    Lasting<const SessionNeeds> state, std::shared_ptr<rpc::ConnectionSessionState> st, StreamSinks sinks, Uuid id,
    std::optional<std::uint64_t> from_seq, std::optional<rpc::OutputFrom> from_node) {
    auto manager = state->session_manager;
    log::info(log_target::server_session_handlers, "ws: SubscribeOutput requested",
              {{"session_id", id.to_string()}, {"from_seq", from_seq ? std::to_string(*from_seq) : "none"}});
    co_await ensure_output_task(state, st, id);
    if (from_seq) end_remote_subscription(*state, st->remove_stream(id));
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

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::UnsubscribeOutput>> unsubscribe_session_output(
    Lasting<const SessionNeeds> state, std::shared_ptr<rpc::ConnectionSessionState> st, Uuid id) {
    log::info(log_target::server_session_handlers, "ws: UnsubscribeOutput requested", {{"session_id", id.to_string()}});
    const auto subscriber = st->remove_stream(id);
    st->clear_current(id);
    end_remote_subscription(*state, subscriber);
    co_return sm::Detached{id};
}

}  // namespace velk::sessions
