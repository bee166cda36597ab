#include "daemon/sessions/session_lifecycle.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <shared_mutex>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/db/memory_release.hpp"
#include "daemon/db/sessions.hpp"
#include "daemon/sessions/agent_backend.hpp"
#include "daemon/sessions/output_capture.hpp"
#include "daemon/sessions/output_store.hpp"
#include "daemon/sessions/status_line.hpp"
#include "util/error.hpp"
#include "util/time.hpp"
#include "wire/messages.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

namespace {

std::string exit_code_text(std::optional<std::int32_t> code) { return code ? std::to_string(*code) : "none"; }

std::optional<std::uint32_t> wire_exit_code(std::optional<std::int32_t> code) {
    if (!code) return std::nullopt;
    return static_cast<std::uint32_t>(*code);
}

// The end of a structured session's agent process: the daemon's result line for agents that
// print none of their own, then SessionCompleted.
void publish_structured_end(SessionOutput& output, const wire::SessionInfo& info, const ProcessCompletion& event) {
    if (info.provider == wire::AgentProvider::OpenCode) {
        std::string obj = "{\"exit_code\":";
        obj += event.exit_code ? std::to_string(*event.exit_code) : "null";
        obj += ",\"success\":";
        obj += (event.exit_code && *event.exit_code == 0) ? "true" : "false";
        obj += ",\"type\":\"velk_result\"}";
        output.publish(std::move(obj));
    }
    wire::server_message::SessionCompleted done;
    done.session_id = event.session_id;
    done.exit_code = wire_exit_code(event.exit_code);
    publish_status(output, wire::ServerMessage(std::move(done)));
}

void delete_row_later(const std::shared_ptr<db::Database>& db, const Uuid& id, const char* failure_message) {
    if (!db) return;
    asio::post(blocking_pool().get_executor(), [db, id, failure_message] {
        try {
            db::db_delete_session(*db, id);
        } catch (const std::exception& e) {
            log::warn(log_target::session, failure_message, {{"session_id", id.to_string()}, {"error", e.what()}});
        }
    });
}

}  // namespace

SessionLifecycle::SessionLifecycle(asio::any_io_executor executor, const SessionManagerOptions& options,
                                   std::shared_ptr<db::Database> db, SessionTable& sessions,
                                   SessionBroadcasts& broadcasts, Table table)
    : executor_(std::move(executor)),
      options_(options),
      db_(std::move(db)),
      sessions_(sessions),
      broadcasts_(broadcasts),
      table_(std::move(table)),
      event_tx_(std::make_shared<EventChannel>(executor_, 64)),
      removal_tx_(std::make_shared<RemovalChannel>(executor_, 256)) {}

void SessionLifecycle::start(std::weak_ptr<SessionLifecycle> self, TaskScope& loop, TaskScope& tasks) {
    auto logged = [](asio::awaitable<void> loop) -> asio::awaitable<void> {
        try {
            co_await std::move(loop);
        } catch (const std::exception& e) {
            log::error(log_target::session,
                       std::string("session manager event loop exited unexpectedly (panic?): ") + e.what());
        }
    };
    loop.spawn(executor_, logged(event_loop(self, event_tx_)));
    tasks.spawn(executor_, removal_loop(self, removal_tx_), TaskScope::Work::request);
}

void SessionLifecycle::end() {
    // Behind the removals already queued: the removals' loop sends them, then ends.
    removal_tx_->async_send(asio::error::eof, Uuid{}, [](boost::system::error_code) {});
}

void SessionLifecycle::close() {
    event_tx_->close();
    removal_tx_->close();
}

void SessionLifecycle::watch_exit(const Uuid& id, const SessionPtr& session, pty::PtyExitWatch watch) {
    // On the terminal's loop, which must not wait: a full channel keeps the send pending.
    std::weak_ptr<const Session> of = session;
    pty::start_pty_exit_watch(std::move(watch), [events = event_tx_, id, of](std::optional<std::int32_t> code) {
        Ended ended{ProcessCompletion{id, code, std::nullopt}, of};
        if (events->try_send(boost::system::error_code{}, ended)) return;
        events->async_send(boost::system::error_code{}, std::move(ended), [](boost::system::error_code) {});
    });
}

void SessionLifecycle::watch_end(const Uuid& id, std::uint64_t generation, CompletionSlot& completion) {
    completion.arm(generation, [events = event_tx_, executor = executor_, id](std::optional<std::int32_t> code,
                                                                              std::uint64_t gen) mutable {
        // The agent's exit is reported from its own thread, which may outlive the runtime: what
        // this holds of the runtime (its channel, its executor) is handed on while the runtime
        // stands, or kept for good once it is gone, since letting go of it then reaches the
        // runtime's freed services (the stop of a daemon whose agent exited as it stopped).
        std::shared_lock lock(blocking_results_gate());
        if (blocking_results_closed()) {
            keep_for_the_process(std::move(events));
            keep_for_the_process(std::move(executor));
            return;
        }
        if (!events->is_open()) return;
        // The channel holds the send until the loop has room for it, and drops it as it closes
        // (the lifecycle going away): nothing runs on past its owner.
        auto& channel = *events;
        channel.async_send(
            boost::system::error_code{}, Ended{ProcessCompletion{id, code, gen}, std::nullopt},
            asio::bind_executor(std::move(executor), [events = std::move(events)](boost::system::error_code) {}));
    });
}

std::shared_ptr<CaptureTask> SessionLifecycle::start_capture(const Uuid& id, std::shared_ptr<LineHistory> history,
                                                             BroadcastReceiver<OutputChunk> receiver,
                                                             std::shared_ptr<OutputPacer::Reader> pace,
                                                             std::shared_ptr<SharedWake> wake) {
    auto where = options_.watch_executor ? options_.watch_executor(id) : executor_;
    return CaptureTask::start(std::move(where), id, std::move(receiver), std::move(history), db_, options_.capture_tick,
                              std::move(pace), std::move(wake));
}

void SessionLifecycle::queue_removal(const Uuid& id, std::string_view failure_message) {
    if (!removal_tx_->try_send(boost::system::error_code{}, id)) {
        log::warn(
            log_target::session, failure_message,
            {{"session_id", id.to_string()}, {"error", removal_tx_->is_open() ? "channel full" : "channel closed"}});
    }
}

asio::awaitable<void> SessionLifecycle::event_loop(std::weak_ptr<SessionLifecycle> weak,
                                                   std::shared_ptr<EventChannel> events) {
    for (;;) {
        auto [ec, ended] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->handle_completion(std::move(ended.event), std::move(ended.of));
    }
}

asio::awaitable<void> SessionLifecycle::removal_loop(std::weak_ptr<SessionLifecycle> weak,
                                                     std::shared_ptr<RemovalChannel> removals) {
    for (;;) {
        auto [ec, id] = co_await removals->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        if (!self->table_.linked()) continue;
        wire::StateMutation mutation{wire::StateMutation(wire::state_mutation::SessionRemoved{id})};
        co_await self->table_.replicate(std::move(mutation));
    }
}

asio::awaitable<void> SessionLifecycle::handle_completion(ProcessCompletion event,
                                                          std::optional<std::weak_ptr<const Session>> of) {
    const SessionPtr s = sessions_.find(event.session_id);
    if (!s) co_return;
    if (of && of->lock() != s) {
        log::debug(log_target::session, "ignoring the end of a replaced session's terminal",
                   {{"session_id", event.session_id.to_string()}});
        co_return;
    }
    // The conversation id is stored before the end is decided: a client that sees the end can
    // count on it, and nothing awaited lies between the decision and the announcement below.
    const std::optional<std::string> resume_id = s->resume_id()->value();
    if (db_ && resume_id) {
        try {
            auto job = [db = db_, id = event.session_id, rid = *resume_id] {
                db::db_update_session_resume_id(*db, id, rid);
            };
            co_await run_blocking(std::move(job));
        } catch (const std::exception& e) {
            log::warn(log_target::session, "failed to persist agent conversation id",
                      {{"session_id", event.session_id.to_string()}, {"error", e.what()}});
        }
    }
    wire::SessionInfo info;
    const auto& output = s->output();
    // Released after the lock: its terminal takes no more input, and its descriptors close.
    std::optional<pty::PtyHandle> ended_terminal;
    const bool current = s->change([&](SessionState& st) {
        // A turn sent since this process ended may already have started a newer one (even while
        // the id above was stored): this end is then not the session's, and is not announced.
        if (event.generation && *event.generation != st.sdk_generation) {
            log::debug(log_target::session, "ignoring completion from a superseded SDK process",
                       {{"session_id", event.session_id.to_string()},
                        {"generation", *event.generation},
                        {"current", st.sdk_generation}});
            return false;
        }
        if (st.info.mode != wire::SessionMode::Pty) st.info.last_active = now_utc();
        st.agent_backend = false;
        st.backend.reset();
        // The terminal is retired with its program: input now fails at once instead of going to
        // a writer whose terminal is gone. Marked in the same hold, so it is retired only once.
        if (st.info.mode == wire::SessionMode::Pty) {
            ended_terminal = std::exchange(st.pty, std::nullopt);
            st.exited_at = options_.clock();
        }
        info = st.info;
        // Announced in the same hold: a newer process starts after it in the output, so a
        // follower (a chat closing an open reply) never takes this end for the newer one's.
        if (info.mode != wire::SessionMode::Pty) publish_structured_end(*output, info, event);
        return true;
    });
    if (!current) co_return;
    ended_terminal.reset();
    log::info(log_target::session, "process completed",
              {{"session_id", event.session_id.to_string()},
               {"exit_code", exit_code_text(event.exit_code)},
               {"mode", std::string(wire::wire_name(info.mode))},
               {"name", info.name.value_or("")},
               {"dir", info.working_dir}});
    broadcasts_.completion.send(SessionCompletion{event.session_id, event.exit_code});
    if (info.mode == wire::SessionMode::Pty) retire_terminal(s, event, info);
}

void SessionLifecycle::retire_terminal(const SessionPtr& s, const ProcessCompletion& event,
                                       const wire::SessionInfo& info) {
    log::info(log_target::session, "PTY session exited - marking for deferred cleanup",
              {{"session_id", event.session_id.to_string()}, {"exit_code", exit_code_text(event.exit_code)}});
    log::info(log_target::activity, "session ended",
              {{"session_id", event.session_id.to_string()},
               {"name", info.name.value_or("")},
               {"exit_code", exit_code_text(event.exit_code)}});
    const auto& output = s->output();
    if (std::find(info.tags.begin(), info.tags.end(), "agent-login") != info.tags.end()) {
        wire::server_message::AgentLoginCompleted done;
        done.session_id = event.session_id;
        done.success = event.exit_code && *event.exit_code == 0;
        done.exit_code = wire_exit_code(event.exit_code);
        publish_status(*output, wire::ServerMessage(std::move(done)));
    }
    publish_status(*output, wire::ServerMessage(wire::server_message::SessionKilled{event.session_id}));
    // The capture is left to end with the session's output, so the history keeps the last
    // lines the program printed; it stores nothing once the record is deleted.
    std::shared_ptr<OutputStore> store;
    if (const auto& history = s->line_history()) store = history->store();
    // After the writes already queued, so what the history still holds is shown whole.
    if (store) {
        store->delete_record("failed to delete exited session from db: ");
    } else if (db_) {
        asio::post(blocking_pool().get_executor(), [db = db_, id = event.session_id] {
            try {
                db::db_delete_session(*db, id);
            } catch (const std::exception& e) {
                log::warn(log_target::session, std::string("failed to delete exited session from db: ") + e.what(),
                          {{"session_id", id.to_string()}});
            }
        });
    }
    queue_removal(event.session_id, "removal channel full; ghost session may persist until next snapshot");
}

asio::awaitable<void> SessionLifecycle::mark_pty_dead(Uuid id) {
    const bool owned = co_await table_.owned_here(id);
    if (!owned) {
        log::debug(log_target::session, "mark_pty_dead: skipping - not positively owned by this node",
                   {{"session_id", id.to_string()}});
        co_return;
    }
    const SessionPtr s = sessions_.find(id);
    if (!s) co_return;
    std::shared_ptr<CaptureTask> capture;
    const bool marked = s->change([&](SessionState& st) {
        if (st.exited_at) return false;
        st.exited_at = options_.clock();
        capture = std::exchange(st.capture_task, nullptr);
        publish_status(*s->output(), wire::ServerMessage(wire::server_message::SessionKilled{id}));
        return true;
    });
    if (!marked) co_return;
    if (capture) capture->abort();
    queue_removal(id, "mark_pty_dead: failed to enqueue removal notification");
}

asio::awaitable<void> SessionLifecycle::kill(Uuid id) {
    SessionPtr removed = sessions_.take(id);
    table_.disown(id);
    const bool was_removed = removed != nullptr;
    if (removed) {
        // Killing a tree blocks; it runs on the blocking pool with the session locked.
        auto stop = [removed, id] {
            return removed->change([&](SessionState& st) {
                st.agent_backend = false;
                stop_processes(st);
                auto task = std::exchange(st.capture_task, nullptr);
                log::info(log_target::session, "session killed",
                          {{"session_id", id.to_string()}, {"name", st.info.name.value_or("")}});
                log::info(log_target::activity, "session ended",
                          {{"session_id", id.to_string()}, {"name", st.info.name.value_or("")}, {"killed", true}});
                return task;
            });
        };
        auto capture = co_await run_blocking(std::move(stop));
        removed.reset();
        if (capture) capture->abort();
        // The session's ring and history are freed by now or soon after: give the memory back.
        db::release_memory_soon(db_);
    }
    delete_row_later(db_, id, "failed to delete session from db");
    wire::StateMutation mutation{wire::StateMutation(wire::state_mutation::SessionRemoved{id})};
    co_await table_.replicate(std::move(mutation));
    if (was_removed) broadcasts_.completion.send(SessionCompletion{id, 137});
}

asio::awaitable<void> SessionLifecycle::reap_dead_sessions() {
    struct Candidate {
        Uuid id;
        std::optional<std::uint32_t> adopted_pid;
        std::optional<platform::ProcessIdentity> identity;
        bool is_adopted = false;
        bool grace_over = false;
    };
    const auto now_time = options_.clock();
    std::vector<Candidate> candidates;
    sessions_.for_each([&](const Uuid& id, const SessionPtr& session) {
        session->read([&](const SessionState& s) {
            Candidate c{id, s.info.adopted_pid, s.adopted_identity, s.info.mode == wire::SessionMode::Adopted, false};
            if (s.exited_at) {
                auto elapsed = now_time > *s.exited_at ? now_time - *s.exited_at : SteadyTime::duration::zero();
                c.grace_over = std::chrono::duration_cast<std::chrono::seconds>(elapsed) >=
                               std::chrono::duration_cast<std::chrono::seconds>(options_.exit_grace);
            }
            if (c.is_adopted || c.grace_over) candidates.push_back(std::move(c));
        });
    });
    std::vector<Uuid> dead;
    for (const auto& c : candidates) {
        if (c.grace_over) {
            dead.push_back(c.id);
            continue;
        }
        if (!c.is_adopted || !c.adopted_pid) continue;
        const bool owned = co_await table_.owned_here(c.id);
        if (!owned) continue;
        // A pid that now belongs to another process counts as gone.
        bool alive =
            c.identity ? platform::process_identity_matches(*c.identity) : platform::process_is_running(*c.adopted_pid);
        if (!alive) dead.push_back(c.id);
    }
    if (dead.empty()) co_return;
    for (const auto& id : dead) {
        sessions_.take(id);
        table_.disown(id);
        log::info(log_target::session, "reaped dead session", {{"session_id", id.to_string()}});
    }
    db::release_memory_soon(db_);
    for (const auto& id : dead) {
        delete_row_later(db_, id, "reaper: failed to delete session from db");
        wire::StateMutation mutation{wire::StateMutation(wire::state_mutation::SessionRemoved{id})};
        co_await table_.replicate(std::move(mutation));
    }
}

}  // namespace velk::sessions
