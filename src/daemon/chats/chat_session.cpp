/*
 * Connects a chat to the agent session that answers it. ensure_session reuses a live session or
 * prepares the workspace, launches an agent and records its session id; restart_chat_session
 * unlinks the old session and then takes the same path. Either way a capture task follows the
 * session's output, and its events come back to CaptureListener, which announces replies, closes
 * those left open and drops rejected conversations. chat_context supplies the settings, agent home
 * and run-as user for all of this.
 */
#include "daemon/chats/chat_session.hpp"

#include <filesystem>

#include "daemon/agent_docs/scope_root.hpp"
#include "daemon/chats/chat_agent_account.hpp"
#include "daemon/chats/chat_agent_launch.hpp"
#include "daemon/chats/chat_capture.hpp"
#include "daemon/chats/chat_journal.hpp"
#include "daemon/chats/chat_lines.hpp"
#include "daemon/chats/chat_needs.hpp"
#include "daemon/chats/chat_store.hpp"
#include "daemon/chats/chat_workspace_ready.hpp"
#include "daemon/config/effective_settings.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/projects/project_registry.hpp"
#include "daemon/projects/project_service.hpp"
#include "daemon/sessions/session.hpp"
#include "daemon/sessions/session_broadcasts.hpp"
#include "daemon/sessions/session_control.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/session_record_edits.hpp"
#include "daemon/sessions/session_settings.hpp"
#include "platform/account_rights.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"
#include "wire/server_message.hpp"

namespace velk::chats {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sm = wire::server_message;

namespace {

// Changes only A to Z, so the result does not depend on the locale and the bytes of non-ASCII
// characters stay as they are.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The session's end of its capture's channel: what the capture tells, in output order, is acted
// on here, on the capture's task.
class CaptureListener {
public:
    CaptureListener(std::shared_ptr<ChatNeeds> state, std::weak_ptr<ChatRuntime> runtime, Uuid chat_id,
                    wire::AgentProvider provider)
        : state_(std::move(state)), runtime_(std::move(runtime)), chat_id_(chat_id), provider_(provider) {}

    asio::awaitable<void> hear(CaptureEvent event, std::shared_ptr<std::atomic<bool>> aborted) {
        if (auto* ready = std::get_if<ReplyReady>(&event)) {
            // The chat in the event must have a session id, because reply_ready dereferences it
            // without a check.
            if (state_->session_news) state_->session_news->agent_idle.send(reply_ready(ready->chat));
        } else if (auto* stopped = std::get_if<AgentStopped>(&event)) {
            co_await close_left_reply(stopped->session_id, stopped->seq, aborted);
        } else if (std::holds_alternative<ConversationRejected>(event)) {
            co_await forget_rejected_conversation();
        } else {
            // The remaining event means the output itself ended. Without a session there is no
            // newer process to look for, so neither the chat's lock nor the sequence number is
            // used.
            co_await close_left_reply(std::nullopt, 0, aborted);
        }
    }

private:
    // The notice that the chat's reply is ready, as a session's idle agent gives one.
    static AgentIdleEvent reply_ready(const wire::ChatInfo& chat) {
        AgentIdleEvent e;
        e.session_id = *chat.session_id;
        e.working_dir = chat.workspace_dir;
        e.detail = "Reply is ready";
        // A title of nothing but spaces counts as empty and is shown as "Chat"; otherwise the
        // title is used untrimmed.
        e.session_name = trim_unicode_space(chat.title).empty() ? std::string("Chat") : chat.title;
        e.chat_id = chat.id;
        return e;
    }

    // The chat's agent process ended (its end was output `seq`), or, with no session, its output
    // did. A reply left open is closed, unless (after a process's end) a newer process has taken
    // over since: a message being sent holds the chat's lock until its process runs, so the check
    // waits for it.
    asio::awaitable<void> close_left_reply(std::optional<Uuid> session_id, std::uint64_t seq,
                                           std::shared_ptr<std::atomic<bool>> aborted) {
        auto& state = *state_;
        // Declared outside the block so that the lock, once taken, is held until the notice has
        // been appended.
        std::optional<AsyncSemaphore::Permit> permit;
        if (session_id) {
            auto held = runtime_.lock();
            // The runtime is already gone, so there is no lock to take and the reply is left as it
            // is.
            if (!held) co_return;
            permit = co_await held->lock_chat(chat_id_);
            // Checked after the wait, because this capture may have been told to stop while
            // another request held the chat.
            if (aborted->load()) co_return;
            // If the process ended at output 40 and an agent has started after 40, the open reply
            // belongs to the newer process and must not be closed.
            if (state.session_lookups && state.session_lookups->agent_started_after(*session_id, seq)) co_return;
        }
        try {
            std::string notice(kAgentStoppedNotice);
            co_await append_chat_interruption_notice(chat_id_, provider_, std::move(notice), state);
        } catch (const std::exception& e) {
            log::warn(log_target::chats, "failed to close the open turn of a dead chat session",
                      {{"chat_id", chat_id_.to_string()}, {"error", e.what()}});
        }
    }

    // The agent refused to resume its stored conversation: the next start begins a new one.
    asio::awaitable<void> forget_rejected_conversation() {
        auto& state = *state_;
        try {
            db_clear_chat_conversation_id(*state.database, chat_id_, now_utc());
        } catch (const std::exception& e) {
            log::warn(log_target::chats, "failed to clear rejected provider conversation id",
                      {{"chat_id", chat_id_.to_string()}, {"error", e.what()}});
        }
        // A separate try block, so the record is still sent to the peers when clearing the id
        // failed, and a failure to send does not undo the clearing.
        try {
            co_await replicate_chat_record(chat_id_, state);
        } catch (const std::exception& e) {
            log::warn(log_target::chats, "failed to replicate cleared provider conversation id",
                      {{"chat_id", chat_id_.to_string()}, {"error", e.what()}});
        }
    }

    std::shared_ptr<ChatNeeds> state_;
    // Weak because the runtime owns the capture tasks and their listener; a strong pointer would
    // let the two keep each other alive.
    std::weak_ptr<ChatRuntime> runtime_;
    Uuid chat_id_;
    wire::AgentProvider provider_;
};

// The chat's capture follows `session`, the chat's agent session, and tells this session's
// listener what it sees.
void follow_chat_session(const wire::ChatInfo& chat, const sessions::Session& session, const ChatContext& ctx) {
    // follow_session calls this function before it returns, which makes capturing by reference
    // sound. When a capture of the same session is already running it is not called, so no second
    // subscription is made. The chat must have a session id.
    ctx.runtime->follow_session(chat.id, *chat.session_id, [&] {
        // Lossless: the transcript must hold every line; the agent's reader waits for the capture.
        auto rx = session.output()->subscribe_lossless();
        auto listener = std::make_shared<CaptureListener>(ctx.state, ctx.runtime, chat.id, chat.provider);
        // The shared pointer in the lambda keeps the listener alive for as long as the capture can
        // still send events.
        CaptureEvents tell_session = [listener](CaptureEvent event, std::shared_ptr<std::atomic<bool>> aborted) {
            return listener->hear(std::move(event), std::move(aborted));
        };
        return spawn_capture_task(ctx.runtime->tasks(), ctx.state->session_control->executor(), ctx.state, chat.id,
                                  chat.provider, std::move(rx), std::move(tell_session));
    });
}

}  // namespace

ChatContext chat_context(std::shared_ptr<ChatNeeds> state, std::shared_ptr<ChatRuntime> runtime,
                         const std::optional<Uuid>& project_id) {
    ChatContext ctx;
    auto config = state->config->get();
    std::error_code ec;
    auto home = agent_docs::user_home_dir(*config);
    // The home is set only if it exists as a directory. The error code turns a failed check into
    // "no home" instead of an exception.
    if (!home.empty() && fs::is_directory(home, ec)) ctx.agent_home = home;
    auto project_svc = project_id ? state->project_service->get() : nullptr;
    if (project_svc) {
        if (auto project = project_svc->registry()->find(*project_id)) {
            // This node's id as the configuration holds it, clustered or not, as its terminals and
            // tasks look it up.
            std::optional<std::string> node_key;
            // The configured id is preferred; the cluster's own id is the fallback, and with
            // neither the project is asked without a node key.
            if (config->cluster && config->cluster->node_id)
                node_key = config->cluster->node_id->to_string();
            else if (auto own = state->cluster->own_node_id())
                node_key = own->to_string();
            ctx.run_as_user = projects::project_run_as_user(*project, node_key);
        }
    }
    // The node's default applies when there is no project id, the project is not found, or the
    // project names no user.
    if (!ctx.run_as_user) ctx.run_as_user = effective_session_user(*config);
    ctx.state = std::move(state);
    ctx.runtime = std::move(runtime);
    return ctx;
}

// Unset and blank names both mean that no user was chosen. " Root " is trimmed and lowered to
// "root" for the comparison and refused, while other names are returned trimmed with their case
// kept.
std::optional<std::string> resolve_chat_run_as_user(const std::optional<std::string>& user) {
    if (!user) return std::nullopt;
    auto trimmed = trim_unicode_space(*user);
    if (trimmed.empty()) return std::nullopt;
    if (lower_ascii(trimmed) == "root")
        throw Error("chats cannot run as root. Set a non-root Default Session User in Node Settings, then try again");
    return std::string(trimmed);
}

// Returns the chat linked to a running, followed session. The steps build on each other: the
// account decides how the workspace is readied, and the chat that comes back from that goes into
// the launch.
asio::awaitable<wire::ChatInfo> ensure_session(wire::ChatInfo chat, ChatContext ctx) {
    auto& state = *ctx.state;
    auto& lookups = *state.session_lookups;
    if (chat.session_id) {
        std::shared_ptr<sessions::Session> live;
        try {
            // A lookup that throws is treated like a missing session: live stays null and a new
            // agent is started.
            live = lookups.get_session(*chat.session_id);
        } catch (const std::exception&) {
        }
        if (live) {
            // Does nothing if the capture of this session still runs, so it is cheap to call
            // again; it matters when the capture has ended but the session has not.
            follow_chat_session(chat, *live, ctx);
            co_return chat;
        }
        std::string notice(kAgentStoppedNotice);
        // The recorded session is dead, so a reply it left open is closed before the next agent
        // writes to the transcript.
        co_await append_chat_interruption_notice(chat.id, chat.provider, std::move(notice), state);
    }
    auto choose = [named = ctx.run_as_user, dir = chat.workspace_dir] { return chat_agent_user(named, dir); };
    auto run_as = co_await run_blocking(std::move(choose));
    chat = co_await ready_chat_workspace(std::move(chat), run_as, state, *ctx.runtime);

    std::optional<std::string> resume;
    if (chat.provider != wire::AgentProvider::OpenRouter) {
        auto stored = db_resumable_conversation(*state.database, chat.id, now_utc());
        // The lookup may itself drop the stored conversation; peers are then sent the changed
        // record before the new agent starts.
        if (stored.forgotten) co_await replicate_chat_record(chat.id, state);
        resume = std::move(stored.id);
    }
    auto prepare = [chat, agents = state.session_settings->agents(), reach = state.agent_reach, home = ctx.agent_home,
                    run_as, resume = std::move(resume)]() mutable {
        // The workspace check is made only when there is no other account to act as, and it comes
        // before the launch is built.
        if (!platform::account_to_act_as(run_as))
            sessions::refuse_others_workspace(chat.workspace_dir, chat_agent_refusal());
        return chat_agent_launch(chat, agents, reach, home, run_as, std::move(resume));
    };
    auto launch = co_await run_blocking(std::move(prepare));
    auto info = co_await state.session_control->spawn_session(std::move(launch.request));

    // From here on a failure must not leave the new agent running hidden.
    std::string failure;
    try {
        co_await state.session_records->set_tags(info.id, std::move(launch.tags));
        // No row comes back if the chat was deleted during the launch. That is turned into an
        // error so that the agent just started is killed below.
        auto updated = db_set_chat_session(*state.database, chat.id, info.id);
        if (!updated) throw Error("chat disappeared while creating its session");
        follow_chat_session(*updated, *lookups.get_session(info.id), ctx);
        co_return *updated;
    } catch (const std::exception& e) {
        log::warn(log_target::chats, "stopping a chat agent whose launch failed",
                  {{"chat_id", chat.id.to_string()}, {"session_id", info.id.to_string()}, {"error", e.what()}});
        // The message is kept because co_await is not allowed inside a catch handler; the kill has
        // to wait until the handler is left.
        failure = e.what();
    }
    try {
        // A failed kill is ignored so that the caller gets the launch error, which is the one that
        // explains what happened.
        co_await state.session_control->kill(info.id);
    } catch (const std::exception&) {
    }
    throw Error(failure);
}

asio::awaitable<wire::ChatInfo> restart_chat_session(Uuid chat_id, ChatContext ctx) {
    // Comes before the kill, so the old capture is told to stop before the process end that it
    // would otherwise report as an interrupted reply.
    ctx.runtime->abort_capture(chat_id);
    auto chat = require_chat(*ctx.state, chat_id);
    if (chat.session_id) {
        try {
            // The session may already be gone, and a failure here does not prevent the restart.
            co_await ctx.state->session_control->kill(*chat.session_id);
        } catch (const std::exception&) {
        }
    }
    // With the session id cleared, ensure_session skips both the reuse of a live session and the
    // interruption notice and goes straight to a new launch.
    auto cleared = db_set_chat_session(*ctx.state->database, chat_id, std::nullopt);
    if (!cleared) throw Error("chat " + chat_id.to_string() + " disappeared while relinking context");
    co_return co_await ensure_session(*cleared, ctx);
}

}  // namespace velk::chats
