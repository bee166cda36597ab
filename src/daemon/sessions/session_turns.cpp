#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/db/sessions.hpp"
#include "daemon/sessions/agent_backend.hpp"
#include "daemon/sessions/agent_usage.hpp"
#include "daemon/sessions/agent_workspace.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/session_turns.hpp"
#include "daemon/sessions/turn_gate.hpp"
#include "util/time.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

namespace {

std::shared_ptr<TurnGate> turn_gate_of(Session& s, const asio::any_io_executor& executor) {
    return s.change([&](SessionState& st) {
        if (!st.turn_gate) st.turn_gate = std::make_shared<TurnGate>(executor);
        return st.turn_gate;
    });
}

// The conversation a new backend starts from is read from the captured lines, which follow the
// published output a little behind: the last turn's closing lines must be in before it is read.
asio::awaitable<void> await_capture(Lasting<Session> s, Uuid id) {
    const auto& output = s->output();
    const auto& history = s->line_history();
    if (!history) co_return;
    const std::uint64_t target = output->last_seq();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (history->last_seq() >= target) co_return;
        if (std::chrono::steady_clock::now() >= deadline) {
            log::warn(log_target::session, "output capture behind; the conversation may miss the last lines",
                      {{"session_id", id.to_string()}});
            co_return;
        }
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

wire::StateMutation updated_mutation(const SessionState& s) {
    return wire::StateMutation(wire::state_mutation::SessionUpdated{s.record_snapshot()});
}

}  // namespace

std::string SessionTurns::turn_text(Session& s, std::string text, const std::optional<std::string>& connection_id,
                                    wire::SessionMode& mode) {
    std::optional<Uuid> team_id;
    bool is_leader = false;
    s.read([&](const SessionState& st) {
        if (connection_id) st.check_write_access(*connection_id);
        team_id = st.info.team_id;
        is_leader = st.info.is_team_leader;
        mode = st.info.mode;
    });
    if (!team_id || !options_.team_turn_preamble) return text;
    return options_.team_turn_preamble(std::move(text), is_leader, settings_.team_instructions(*team_id, is_leader));
}

asio::awaitable<void> SessionTurns::judge_folder(SessionPtr s) {
    const auto info = s->info();
    if (!acts_as_root(info.run_as_user)) co_return;
    AgentRefusal refusal;
    if (s->read([](const SessionState& st) { return st.chat_id.has_value(); }))
        refusal = agent_refusal("the message was not sent to the chat's agent", "the chat");
    else if (info.team_id)
        refusal = agent_refusal("the message was not sent to the team member's agent", "the team");
    else
        refusal = agent_refusal("the message was not sent to the session's agent", "the session",
                                "its run_as_user, default_session_user, or the run-as user of its project");
    auto judge = [dir = info.working_dir, refusal = std::move(refusal)] { refuse_others_workspace(dir, refusal); };
    co_await run_blocking(std::move(judge));
}

asio::awaitable<bool> SessionTurns::deliver_to_running(SessionPtr s, Uuid id, std::string text) {
    auto current = s->read([](const SessionState& st) { return st.backend; });
    if (!current || current->exited()) co_return false;
    bool delivered = false;
    try {
        co_await current->deliver(text);
        delivered = true;
    } catch (const TurnBusy&) {
        throw;
    } catch (const std::exception& e) {
        log::warn(log_target::session, "SDK stdin write failed; respawning process",
                  {{"session_id", id.to_string()}, {"error", e.what()}});
    }
    if (!delivered) co_return false;
    auto mutation = s->change([](SessionState& st) {
        st.touch();
        return updated_mutation(st);
    });
    co_await table_.replicate(std::move(mutation));
    co_return true;
}

BackendLaunch SessionTurns::backend_launch(Session& s, const Uuid& id) {
    BackendLaunch launch;
    rpc::SessionScope scope{id, std::nullopt, std::nullopt};
    s.change([&](SessionState& st) {
        if (st.backend) {
            log::debug(log_target::session, "killing dead SDK process before new spawn",
                       {{"session_id", id.to_string()}});
            st.backend->stop();
            st.backend.reset();
            st.agent_backend = false;
        }
        launch.session_id = id;
        launch.provider = st.info.provider;
        launch.working_dir = st.info.working_dir;
        launch.run_as_user = st.info.run_as_user;
        launch.output = s.output();
        launch.resume_cell = s.resume_id();
        launch.usage = s.usage();
        // The table's, not the session's: they outlive a session that is removed (and read its
        // agent's last lines), and end with the table's close at the stop.
        launch.tasks = table_.tasks;
        launch.resume_id = launch.resume_cell->value();
        {
            auto agent = settings_.agent_launch();
            launch.program = st.sdk_command.value_or(std::move(agent.claude_bin));
            if (launch.provider == wire::AgentProvider::Claude) launch.extra_args = std::move(agent.arguments);
            launch.env = std::move(agent.base_env);
        }
        launch.extra_args.insert(launch.extra_args.end(), st.extra_args.begin(), st.extra_args.end());
        if (st.env) {
            for (const auto& [k, v] : *st.env) launch.env[k] = v;
        }
        launch.env.try_emplace("VELK_SESSION_ID", id.to_string());
        launch.env.try_emplace("VELK_WORKLOAD_ID", id.to_string());
        scope.team_id = st.info.team_id;
        scope.chat_id = st.chat_id;
        if (launch.provider == wire::AgentProvider::OpenRouter) {
            if (auto key = settings_.openrouter_key()) launch.env["OPENROUTER_API_KEY"] = *key;
            bool from_live = false;
            if (const auto& history = s.line_history()) {
                history->read([&](const CapturedLines& held) {
                    if (held.lines.empty()) return;
                    launch.history.assign(held.lines.begin(), held.lines.end());
                    from_live = true;
                });
            }
            if (!from_live) launch.history = st.history_lines;
        }
        st.touch();
    });
    spawner_.confine_token(launch.env, scope, launch.run_as_user);
    return launch;
}

wire::StateMutation SessionTurns::adopt_backend(Session& s, const Uuid& id, const std::shared_ptr<AgentBackend>& fresh,
                                                CompletionSlot& completion) {
    std::uint64_t generation = 0;
    std::optional<wire::StateMutation> mutation;
    bool orphaned = false;
    s.change([&](SessionState& st) {
        if (st.exited_at) {
            orphaned = true;
        } else {
            st.backend = fresh;
            st.agent_backend = true;
            generation = ++st.sdk_generation;
            st.agent_started_seq = s.output()->last_seq();
            mutation = updated_mutation(st);
        }
    });
    if (orphaned || !table_.live_here(id)) {
        // The session ended while its backend started: nothing may run on without it.
        fresh->stop();
        throw Error("session " + id.to_string() + " ended while its agent started");
    }
    table_.watch_end(id, generation, completion);
    return std::move(*mutation);
}

// A turn for the session's agent: to the one that runs, else to one started for it.
asio::awaitable<void> SessionTurns::send_input(Uuid id, std::string text, std::optional<std::string> connection_id,
                                               TurnJudged judged) {
    auto s = table_.get(id);
    auto gate = turn_gate_of(*s, executor_);
    auto held = co_await gate->acquire();

    wire::SessionMode mode;
    text = turn_text(*s, std::move(text), connection_id, mode);
    if (mode == wire::SessionMode::Pty) {
        log::warn(log_target::session, "send_input ignored: PTY session expects SendPtyInput, not SendInput",
                  {{"session_id", id.to_string()}});
        co_return;
    }
    // What another account could change in its folder may have changed since its last turn.
    if (judged == TurnJudged::here) co_await judge_folder(s);
    if (co_await deliver_to_running(s, id, text)) co_return;

    const bool rebuilds_conversation =
        s->read([](const SessionState& st) { return st.info.provider == wire::AgentProvider::OpenRouter; });
    if (rebuilds_conversation) co_await await_capture(*s, id);

    BackendLaunch launch = backend_launch(*s, id);
    auto starter = options_.backend_starters.find(launch.provider);
    if (starter == options_.backend_starters.end()) {
        throw Error("session " + id.to_string() + " has no agent backend for provider " +
                    std::string(wire::wire_name(launch.provider)) + " on this node");
    }
    auto completion = std::make_shared<CompletionSlot>();
    launch.completion = completion;
    std::shared_ptr<AgentBackend> fresh = co_await starter->second(std::move(launch));
    try {
        co_await fresh->deliver(text);
    } catch (const std::exception&) {
        fresh->stop();
        throw;
    }
    auto mutation = adopt_backend(*s, id, fresh, *completion);
    co_await table_.replicate(std::move(mutation));
}

asio::awaitable<void> SessionTurns::reset_agent_context(Uuid id) {
    auto s = table_.get(id);
    auto gate = turn_gate_of(*s, executor_);
    auto held = co_await gate->acquire();
    s->change([&](SessionState& st) {
        if (st.info.mode != wire::SessionMode::Sdk) throw Error("session " + id.to_string() + " is not an SDK session");
        if (st.backend) {
            st.backend->stop();
            st.backend.reset();
            st.agent_backend = false;
        }
        s->resume_id()->forget();
        s->usage()->reset();
    });
    if (auto db = db_) {
        auto clear = [db, id] { db::db_clear_session_resume_id(*db, id); };
        co_await run_blocking(std::move(clear));
    }
    log::info(log_target::session, "agent context reset; next prompt starts fresh", {{"session_id", id.to_string()}});
}

}  // namespace velk::sessions
