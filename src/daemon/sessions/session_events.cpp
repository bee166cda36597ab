// Process ends, removals announced to the cluster, and keystrokes for pty sessions.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/db/sessions.hpp"
#include "daemon/sessions/output_capture.hpp"
#include "daemon/sessions/output_store.hpp"
#include "daemon/sessions/session_manager.hpp"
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

}  // namespace

void SessionManager::start_exit_watch(const Uuid& id, pty::PtyExitWatch watch) {
    // On the terminal's loop, which must not wait: a full channel keeps the send pending.
    pty::start_pty_exit_watch(std::move(watch), [events = event_tx_, id](std::optional<std::int32_t> code) {
        ProcessCompletion event{id, code, std::nullopt};
        if (events->try_send(boost::system::error_code{}, event)) return;
        events->async_send(boost::system::error_code{}, std::move(event), [](boost::system::error_code) {});
    });
}

void SessionManager::queue_removal(const Uuid& id, std::string_view failure_message) {
    if (!removal_tx_->try_send(boost::system::error_code{}, id)) {
        log::warn(
            log_target::session, failure_message,
            {{"session_id", id.to_string()}, {"error", removal_tx_->is_open() ? "channel full" : "channel closed"}});
    }
}

asio::awaitable<void> SessionManager::session_event_loop(std::weak_ptr<SessionManager> weak,
                                                         std::shared_ptr<EventChannel> events) {
    for (;;) {
        auto [ec, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->handle_completion(std::move(event));
    }
}

asio::awaitable<void> SessionManager::handle_completion(ProcessCompletion event) {
    const SessionPtr s = table_.find(event.session_id);
    if (!s) co_return;
    // The conversation id is stored before the end is decided: a client that sees the end can
    // count on it, and nothing awaited lies between the decision and the announcement below.
    const std::optional<std::string> resume_id = s->resume_id()->value();
    const auto& db = db_;
    if (db && resume_id) {
        try {
            auto job = [db, id = event.session_id, rid = *resume_id] { db::db_update_session_resume_id(*db, id, rid); };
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
            st.exited_at = now();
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

    if (info.mode == wire::SessionMode::Pty) {
        log::info(log_target::session, "PTY session exited - marking for deferred cleanup",
                  {{"session_id", event.session_id.to_string()}, {"exit_code", exit_code_text(event.exit_code)}});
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
        } else if (db) {
            asio::post(blocking_pool().get_executor(), [db, id = event.session_id] {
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
}

asio::awaitable<void> SessionManager::session_removal_task(std::weak_ptr<SessionManager> weak,
                                                           std::shared_ptr<RemovalChannel> removals) {
    for (;;) {
        auto [ec, id] = co_await removals->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        if (!self->ownership().link()) continue;
        wire::StateMutation mutation{wire::StateMutation(wire::state_mutation::SessionRemoved{id})};
        co_await self->replicate_session_info(std::move(mutation));
    }
}

asio::awaitable<bool> SessionManager::is_owned_by_this_node(Uuid id) const {
    auto node = ownership_.link();
    if (!node) co_return true;
    auto owner = co_await node->state_session_owner(id);
    co_return owner.kind == SessionOwner::Kind::node&& owner.node_id == node->node_id();
}

namespace {

Error writer_gone(const Uuid& id) { return Error("session " + id.to_string() + " PTY writer is gone"); }

// Only for a terminal its rule lets the keystroke into.
void write_keystroke(SessionState& st, const Uuid& id, std::string& bytes) {
    if (!st.pty->input_tx().push(std::move(bytes))) throw writer_gone(id);
}

}  // namespace

bool SessionManager::write_pty_input_now(const Uuid& id, std::string& bytes, const std::string& connection_id,
                                         const std::function<bool(const Uuid&)>& held_back) {
    const SessionPtr s = table_.find(id);
    if (!s) return false;
    return s->change([&](SessionState& st) {
        // A refusal is send_pty_input's to give, in its words.
        if (st.pty_input_by(connection_id) != SessionState::PtyInput::write) return false;
        if (st.info.project_id && held_back(*st.info.project_id)) return false;
        write_keystroke(st, id, bytes);
        // Its echo is then read by the loop that typed it, in the turn it watches for it.
        st.pty->follow(this_thread_loop());
        return true;
    });
}

asio::awaitable<void> SessionManager::send_pty_input(Uuid id, std::string bytes, std::string connection_id) {
    auto s = lookups_.get_session(id);
    const bool written = s->change([&](SessionState& st) {
        switch (st.pty_input_by(connection_id)) {
            case SessionState::PtyInput::read_only: throw SessionState::read_only_refusal();
            case SessionState::PtyInput::write: write_keystroke(st, id, bytes); return true;
            case SessionState::PtyInput::no_terminal: break;
        }
        // Retired here: this node ran it, whatever the cluster has forgotten since.
        if (st.ended_here()) throw Error("session " + id.to_string() + " has no active PTY process");
        return false;
    });
    if (written) co_return;
    const bool owned = co_await is_owned_by_this_node(id);
    if (!owned) throw Error("session " + id.to_string() + " owner is not known yet");
    co_await mark_pty_dead(id);
    throw Error("session " + id.to_string() + " has no active PTY process");
}

asio::awaitable<void> SessionManager::mark_pty_dead(Uuid id) {
    const bool owned = co_await is_owned_by_this_node(id);
    if (!owned) {
        log::debug(log_target::session, "mark_pty_dead: skipping - not positively owned by this node",
                   {{"session_id", id.to_string()}});
        co_return;
    }
    SessionPtr s;
    try {
        s = lookups_.get_session(id);
    } catch (const Error&) {
        co_return;
    }
    std::shared_ptr<CaptureTask> capture;
    const bool marked = s->change([&](SessionState& st) {
        if (st.exited_at) return false;
        st.exited_at = now();
        capture = std::exchange(st.capture_task, nullptr);
        publish_status(*s->output(), wire::ServerMessage(wire::server_message::SessionKilled{id}));
        return true;
    });
    if (!marked) co_return;
    if (capture) capture->abort();
    queue_removal(id, "mark_pty_dead: failed to enqueue removal notification");
}

}  // namespace velk::sessions
