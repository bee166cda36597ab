#include "daemon/sessions/session_streams.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/daemon_state.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/repeated_warning.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/sessions/session_manager.hpp"

namespace velk::server {

namespace asio = boost::asio;
namespace sm = wire::server_message;

namespace {

constexpr std::string_view kTarget = "velk_daemon::server::session_handlers";

void request_pty_repaint(session::SessionManager& manager, const Uuid& id) {
    try {
        auto s = manager.get_session(id);
        std::lock_guard lock(s->mutex);
        if (s->pty) s->pty->request_repaint();
    } catch (const std::exception&) {
    }
}

wire::ServerMessage lag_notice(const Uuid& id, std::string detail) {
    wire::ClientNotice n;
    n.level = wire::NoticeLevel::Warning;
    n.code = wire::NoticeCode::OutputLagged;
    n.message = "This client is falling behind on live session output.";
    n.detail = std::move(detail);
    n.session_id = id;
    return sm::ClientNotice{std::move(n)};
}

void log_lag(const Uuid& id, const RepeatedWarning::Burst& burst) {
    log::warn(kTarget, "broadcast channel lagged; skipped messages - will replay from ring",
              {{"session_id", id.to_string()}, {"skipped", burst.amount}, {"lags", burst.times}});
}

enum class Replay { caught_up, still_full, unavailable, closed };

// Fills the hole after `last_seq` from the session's ring without waiting for room.
Replay catch_up_from_ring(session::SessionManager& manager, const Uuid& id, std::uint64_t& last_seq,
                          const OutputSender& out) {
    session::RingReplay replay;
    try {
        replay = manager.output_ring_since(id, last_seq);
    } catch (const std::exception&) {
        return Replay::unavailable;
    }
    if (replay.gap) return Replay::unavailable;
    for (auto& c : replay.chunks) {
        if (c.seq <= last_seq) continue;
        OutputItem item{id, c.seq, {}, c.bytes};
        switch (out.try_push(item)) {
            case PushStatus::ok: last_seq = c.seq; break;
            case PushStatus::full: return Replay::still_full;
            case PushStatus::closed: return Replay::closed;
        }
    }
    return Replay::caught_up;
}

// Chunks taken from the broadcast at once: one wake-up moves a whole burst.
constexpr std::size_t kFanInBatch = 64;
// How often a paced reader whose connection is full looks again.
constexpr std::chrono::milliseconds kFullRetry{2};
// How often a reader that fell behind tries the ring again while its connection stays full.
constexpr std::chrono::milliseconds kCatchUpRetry{20};

// The session's pacing of this reader; none when the session is gone.
std::shared_ptr<session::OutputPacer::Reader> pace_reader(session::SessionManager& manager, const Uuid& id) {
    std::shared_ptr<session::SessionOutput> output;
    try {
        auto s = manager.get_session(id);
        std::lock_guard lock(s->mutex);
        output = s->output;
    } catch (const std::exception&) {
    }
    return output ? output->pace_reader() : nullptr;
}

asio::awaitable<void> output_fan_in(Uuid id, BroadcastReceiver<session::OutputChunk> rx, std::uint64_t last_seq,
                                    std::shared_ptr<session::SessionManager> manager, StreamSinks sinks,
                                    std::shared_ptr<std::atomic<bool>> finished) {
    // While this client keeps up, the session's program waits for it rather than it losing output.
    auto pace = pace_reader(*manager, id);
    asio::steady_timer retry(co_await asio::this_coro::executor);
    struct MarkFinished {
        std::shared_ptr<std::atomic<bool>> flag;
        ~MarkFinished() { flag->store(true); }
    } mark{finished};
    bool shedding = false;
    std::optional<std::chrono::steady_clock::time_point> last_notice;
    auto notice_due = [&] {
        auto now = std::chrono::steady_clock::now();
        if (last_notice && now - *last_notice < kLagNoticeInterval) return false;
        last_notice = now;
        return true;
    };
    auto push_notice = [&](wire::ServerMessage m) {
        if (sinks.push.try_push(m) != PushStatus::ok)
            log::debug(kTarget, "client notice dropped: push queue full", {{"session_id", id.to_string()}});
    };
    // A receiver that keeps lagging would log on every chunk: one line per interval instead.
    RepeatedWarning lag_warning;
    struct FlushLagWarning {
        RepeatedWarning& warning;
        const Uuid& id;
        ~FlushLagWarning() {
            if (auto burst = warning.take_pending()) log_lag(id, *burst);
        }
    } flush_lag_warning{lag_warning, id};
    std::vector<session::OutputChunk> chunks;
    chunks.reserve(kFanInBatch);
    bool reset_next = false;
    for (;;) {
        // The program may fall silent while this reader is behind: its last lines come from the
        // ring now, not when some later chunk happens to arrive.
        while (shedding) {
            switch (catch_up_from_ring(*manager, id, last_seq, sinks.output)) {
                case Replay::caught_up: shedding = false; break;
                case Replay::unavailable:
                    shedding = false;
                    reset_next = true;
                    break;
                case Replay::closed: co_return;
                case Replay::still_full:
                    retry.expires_after(kCatchUpRetry);
                    co_await retry.async_wait(asio::use_awaitable);
                    break;
            }
        }
        chunks.clear();
        auto r = co_await rx.recv_some(chunks, kFanInBatch);
        if (r.status == RecvStatus::closed) co_return;
        if (r.status == RecvStatus::lagged) {
            if (auto burst = lag_warning.note(r.skipped)) log_lag(id, *burst);
            if (notice_due()) {
                push_notice(lag_notice(id, "Velk skipped " + std::to_string(r.skipped) + " buffered output chunk" +
                                               (r.skipped == 1 ? "" : "s") + " while catching up."));
            }
            shedding = true;
            request_pty_repaint(*manager, id);
            continue;
        }
        if (r.status != RecvStatus::ok) continue;
        for (const auto& chunk : chunks) {
            if (shedding) {
                switch (catch_up_from_ring(*manager, id, last_seq, sinks.output)) {
                    case Replay::caught_up: shedding = false; break;
                    case Replay::still_full: continue;
                    case Replay::unavailable:
                        shedding = false;
                        reset_next = true;
                        break;
                    case Replay::closed: co_return;
                }
            }
            if (chunk.seq <= last_seq) continue;
            std::string prefix;
            if (reset_next) prefix = kTerminalResetPrefix;
            // The chunk's own bytes, shared with the other readers, unless a reset goes first.
            OutputItem item = prefix.empty() ? OutputItem{id, chunk.seq, {}, chunk.bytes}
                                             : OutputItem{id, chunk.seq, prefix + chunk.data(), nullptr};
            auto pushed = sinks.output.try_push(item);
            // A full connection sheds only once the program no longer waits for it.
            while (pushed == PushStatus::full && pace && !pace->let_go()) {
                retry.expires_after(kFullRetry);
                co_await retry.async_wait(asio::use_awaitable);
                pushed = sinks.output.try_push(item);
            }
            switch (pushed) {
                case PushStatus::ok:
                    last_seq = chunk.seq;
                    reset_next = false;
                    break;
                case PushStatus::closed: co_return;
                case PushStatus::full:
                    shedding = true;
                    request_pty_repaint(*manager, id);
                    if (notice_due()) {
                        push_notice(lag_notice(id, "Velk briefly skipped live output to keep this connection responsive; "
                                                   "it will replay the missed lines."));
                        log::debug(kTarget, "slow client: fan-in full, shedding frames; will replay from ring on recovery",
                                   {{"session_id", id.to_string()}, {"client", sinks.client}});
                    }
                    break;
            }
        }
        if (pace) pace->taken(last_seq);
    }
}

// Lock held: removes the session's task (stopping it) and its remote subscription.
std::optional<Uuid> remove_stream(ConnectionSessionState& st, const Uuid& id) {
    if (auto old = st.remove_forwarder(id); old && old->abort) old->abort();
    std::optional<Uuid> subscriber;
    if (auto it = st.remote_output_subscribers.find(id); it != st.remote_output_subscribers.end()) {
        subscriber = it->second;
        st.remote_output_subscribers.erase(it);
    }
    return subscriber;
}

void end_remote_subscription(DaemonState& state, const std::optional<Uuid>& subscriber) {
    if (!subscriber || !state.session_manager->cluster_node()) return;
    if (auto link = session_peer_link()) link->send_to_peers(*subscriber);
}

asio::awaitable<void> ensure_output_task(DaemonState& state, ConnectionSessionState& st, const Uuid& id) {
    std::optional<Uuid> subscriber;
    {
        std::lock_guard lock(st.mutex);
        auto it = st.output_forwarders.find(id);
        if (it == st.output_forwarders.end() || !it->second.is_finished()) co_return;
        log::warn(kTarget, "ws: output task was finished but still registered; resubscribing", {{"session_id", id.to_string()}});
        st.output_forwarders.erase(it);
        if (auto r = st.remote_output_subscribers.find(id); r != st.remote_output_subscribers.end()) {
            subscriber = r->second;
            st.remote_output_subscribers.erase(r);
        }
    }
    end_remote_subscription(state, subscriber);
}

// The output of a session another node runs, relayed by the cluster into this connection's
// output queue; registered like a local forwarder so detach and unsubscribe end it.
bool start_remote_stream(ConnectionSessionState& st, const StreamSinks& sinks, const Uuid& id, const Uuid& owner,
                         std::optional<std::uint64_t> from_seq) {
    auto link = session_peer_link();
    if (!link) return false;
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    Uuid subscriber;
    try {
        subscriber = link->subscribe_remote_output(
            owner, id, from_seq, [out = sinks.output, id, stopped, finished](std::uint64_t seq, std::string data) {
                if (stopped->load()) return false;
                OutputItem item{id, seq, std::move(data), nullptr};
                if (out.try_push(std::move(item)) != PushStatus::closed) return true;
                finished->store(true);
                return false;
            });
    } catch (const std::exception& e) {
        log::warn(kTarget, "remote output subscription failed", {{"session_id", id.to_string()}, {"error", e.what()}});
        return false;
    }
    TaskHandle handle{[stopped] { stopped->store(true); }, finished};
    std::lock_guard lock(st.mutex);
    if (auto old = st.remove_forwarder(id); old && old->abort) old->abort();
    st.output_forwarders.emplace(id, std::move(handle));
    st.forwarder_count->store(st.output_forwarders.size());
    st.remote_output_subscribers[id] = subscriber;
    return true;
}

asio::awaitable<std::error_code> resume_session_output(DaemonState& state, ConnectionSessionState& st, StreamSinks sinks,
                                                       const Uuid& id, std::optional<std::uint64_t> from_seq,
                                                       std::string& error) {
    auto manager = state.session_manager;
    std::optional<BroadcastReceiver<session::OutputChunk>> rx;
    try {
        rx.emplace(manager->subscribe_output(id));
    } catch (const std::exception& e) {
        error = e.what();
        co_return std::make_error_code(std::errc::no_such_process);
    }
    std::uint64_t replayed_through = 0;
    if (from_seq) {
        std::optional<session::RingReplay> replay;
        try {
            replay = manager->output_ring_since(id, *from_seq);
        } catch (const std::exception&) {
        }
        if (replay && replay->gap) {
            log::info(kTarget, "resume: gap predates ring, requesting client resync",
                      {{"session_id", id.to_string()}, {"from_seq", *from_seq}, {"last_seq", replay->last_seq}});
            wire::ServerMessage resync(sm::ResyncRequired{id, replay->last_seq});
            co_await sinks.push.push(std::move(resync));
        } else if (replay) {
            for (auto& c : replay->chunks) {
                OutputItem item{id, c.seq, {}, c.bytes};
                if (!co_await sinks.output.push(std::move(item))) break;
                replayed_through = std::max(replayed_through, c.seq);
            }
            log::debug(kTarget, "resume: replayed buffered frames from ring",
                       {{"session_id", id.to_string()}, {"from_seq", *from_seq}, {"replayed", replay->chunks.size()},
                        {"replayed_through", replayed_through}});
        }
    }
    spawn_output_task(co_await asio::this_coro::executor, manager, id, std::move(*rx), replayed_through, sinks, st);
    if (from_seq) {
        try {
            auto s = manager->get_session(id);
            std::lock_guard lock(s->mutex);
            if (s->pty) s->pty->request_repaint();
        } catch (const std::exception& e) {
            log::debug(kTarget, "resume: repaint nudge failed (non-fatal)", {{"session_id", id.to_string()}, {"error", e.what()}});
        }
    }
    co_return std::error_code{};
}

}  // namespace

std::string client_label(const std::string& connection_id, const std::optional<std::string>& client_name) {
    return client_name.value_or("unknown") + " (" + connection_id + ")";
}

void spawn_output_task(asio::any_io_executor executor, std::shared_ptr<session::SessionManager> manager, Uuid id,
                       BroadcastReceiver<session::OutputChunk> receiver, std::uint64_t last_seq, StreamSinks sinks,
                       ConnectionSessionState& st) {
    auto strand = asio::make_strand(executor);
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(strand, output_fan_in(id, std::move(receiver), last_seq, std::move(manager), std::move(sinks), finished),
                   asio::bind_cancellation_slot(signal->slot(), [signal](const std::exception_ptr&) {}));
    TaskHandle handle{[strand, signal] {
                          asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
                      },
                      finished};
    std::lock_guard lock(st.mutex);
    // A task this one replaces is stopped, so the client never gets a session's output twice.
    if (auto old = st.remove_forwarder(id); old && old->abort) old->abort();
    st.output_forwarders.emplace(id, std::move(handle));
    st.forwarder_count->store(st.output_forwarders.size());
}

asio::awaitable<Replies> attach_session(DaemonState& state, std::shared_ptr<ConnectionSessionState> st, StreamSinks sinks,
                                        Uuid id) {
    auto manager = state.session_manager;
    log::info(kTarget, "ws: Attach requested", {{"session_id", id.to_string()}});
    co_await ensure_output_task(state, *st, id);
    bool already = false;
    {
        std::lock_guard lock(st->mutex);
        already = st->output_forwarders.contains(id);
    }
    log::debug(kTarget, "ws: Attach - pre-subscribe state", {{"session_id", id.to_string()}, {"already_subscribed", already}});
    bool attach_to_dead = false;
    if (!already) {
        auto node = manager->cluster_node();
        if (manager->is_local_live_session(id)) {
            log::info(kTarget, "ws: Attach - session found locally (live)", {{"session_id", id.to_string()}});
        } else if (!node) {
            log::info(kTarget, "ws: Attach - standalone mode, subscribing locally", {{"session_id", id.to_string()}});
            attach_to_dead = true;
        } else {
            auto owner = co_await node->state_session_owner(id);
            if (owner.kind == SessionOwner::Kind::node && owner.node_id == node->node_id()) {
                log::info(kTarget, "ws: Attach - session owned by this node (not live), subscribing locally",
                          {{"session_id", id.to_string()}});
                attach_to_dead = true;
            } else if (owner.kind == SessionOwner::Kind::node &&
                       start_remote_stream(*st, sinks, id, owner.node_id, std::nullopt)) {
                log::info(kTarget, "ws: Attach - session runs on another node, relaying its output",
                          {{"session_id", id.to_string()}, {"owner_node_id", owner.node_id.to_string()}});
                already = true;
            } else {
                co_return Replies{error_message("cannot attach to session " + id.to_string() +
                                                ": no leader to subscribe output from")};
            }
        }
        if (!already) {
            try {
                auto rx = manager->subscribe_output(id);
                spawn_output_task(co_await asio::this_coro::executor, manager, id, std::move(rx), 0, sinks, *st);
            } catch (const std::exception& e) {
                co_return Replies{error_message(e.what())};
            }
        }
    }
    {
        std::lock_guard lock(st->mutex);
        st->current_session = id;
    }
    log::info(kTarget, "ws: Attach complete - client attached", {{"session_id", id.to_string()}, {"attach_to_dead", attach_to_dead}});
    Replies out{sm::Attached{id}};
    if (attach_to_dead) out.push_back(sm::SessionKilled{id});
    co_return out;
}

asio::awaitable<Replies> detach_stream(DaemonState& state, std::shared_ptr<ConnectionSessionState> st, Uuid id) {
    std::optional<Uuid> subscriber;
    {
        std::lock_guard lock(st->mutex);
        subscriber = remove_stream(*st, id);
        if (st->current_session == id) st->current_session.reset();
    }
    end_remote_subscription(state, subscriber);
    co_return Replies{sm::Detached{id}};
}

asio::awaitable<Replies> open_session(DaemonState& state, std::shared_ptr<ConnectionSessionState> st, Uuid id) {
    auto manager = state.session_manager;
    auto current = [&]() -> Replies {
        try {
            auto s = manager->get_session(id);
            std::lock_guard lock(s->mutex);
            return Replies{sm::SessionUpdated{s->info}};
        } catch (const std::exception&) {
            return {};
        }
    };
    bool opened = false;
    {
        std::lock_guard lock(st->mutex);
        opened = std::find(st->attached_session_ids.begin(), st->attached_session_ids.end(), id) !=
                 st->attached_session_ids.end();
    }
    if (opened) co_return current();
    const int max_attempts = manager->cluster_node() ? 10 : 1;
    for (int i = 0; i < max_attempts; ++i) {
        if (i >= 1) co_await sleep_for(std::chrono::milliseconds(300));
        try {
            manager->attach(id);
            {
                std::lock_guard lock(st->mutex);
                st->attached_session_ids.push_back(id);
            }
            if (i >= 1)
                log::info(kTarget, "OpenSession: local subscribe succeeded after retry",
                          {{"session_id", id.to_string()}, {"attempt", i + 1}});
            co_return current();
        } catch (const std::exception& e) {
            if (i == 0)
                log::debug(kTarget, "OpenSession: local subscribe failed, checking cluster",
                           {{"session_id", id.to_string()}, {"error", e.what()}});
        }
        if (i + 1 < max_attempts)
            log::debug(kTarget, "OpenSession: session not found yet, retrying",
                       {{"session_id", id.to_string()}, {"attempt", i + 1}, {"max_attempts", max_attempts}});
    }
    log::warn(kTarget, "OpenSession: session not found locally or in cluster", {{"session_id", id.to_string()}});
    co_return Replies{error_message("session " + id.to_string() + " not found")};
}

asio::awaitable<Replies> close_session(DaemonState& state, std::shared_ptr<ConnectionSessionState> st, Uuid id) {
    auto manager = state.session_manager;
    bool was_open = false;
    {
        std::lock_guard lock(st->mutex);
        auto& ids = st->attached_session_ids;
        was_open = std::erase(ids, id) > 0;
    }
    if (was_open) {
        try {
            manager->detach(id);
        } catch (const std::exception&) {
        }
    }
    try {
        auto s = manager->get_session(id);
        std::lock_guard lock(s->mutex);
        co_return Replies{sm::SessionUpdated{s->info}};
    } catch (const std::exception&) {
        co_return Replies{};
    }
}

asio::awaitable<Replies> subscribe_session_output(DaemonState& state, std::shared_ptr<ConnectionSessionState> st,
                                                  StreamSinks sinks, Uuid id, std::optional<std::uint64_t> from_seq) {
    auto manager = state.session_manager;
    log::info(kTarget, "ws: SubscribeOutput requested",
              {{"session_id", id.to_string()}, {"from_seq", from_seq ? std::to_string(*from_seq) : "none"}});
    co_await ensure_output_task(state, *st, id);
    if (from_seq) {
        std::optional<Uuid> subscriber;
        {
            std::lock_guard lock(st->mutex);
            subscriber = remove_stream(*st, id);
        }
        end_remote_subscription(state, subscriber);
    }
    {
        std::lock_guard lock(st->mutex);
        if (st->output_forwarders.contains(id)) co_return Replies{sm::Attached{id}};
    }
    auto node = manager->cluster_node();
    bool local = manager->is_local_live_session(id) || !node;
    if (!local) {
        auto owner = co_await node->state_session_owner(id);
        local = owner.kind == SessionOwner::Kind::node && owner.node_id == node->node_id();
        if (!local && owner.kind == SessionOwner::Kind::node && start_remote_stream(*st, sinks, id, owner.node_id, from_seq))
            co_return Replies{sm::Attached{id}};
        if (!local)
            co_return Replies{error_message("cannot subscribe to session " + id.to_string() +
                                            ": no leader to subscribe output from")};
    }
    if (!manager->is_local_live_session(id) && !node) from_seq.reset();  // a dead session replays nothing
    std::string error;
    if (co_await resume_session_output(state, *st, sinks, id, from_seq, error)) co_return Replies{error_message(error)};
    co_return Replies{sm::Attached{id}};
}

asio::awaitable<Replies> unsubscribe_session_output(DaemonState& state, std::shared_ptr<ConnectionSessionState> st, Uuid id) {
    log::info(kTarget, "ws: UnsubscribeOutput requested", {{"session_id", id.to_string()}});
    std::optional<Uuid> subscriber;
    {
        std::lock_guard lock(st->mutex);
        subscriber = remove_stream(*st, id);
        if (st->current_session == id) st->current_session.reset();
    }
    end_remote_subscription(state, subscriber);
    co_return Replies{sm::Detached{id}};
}

}  // namespace velk::server
