#include "daemon/chats/chat_capture.hpp"

#include "daemon/chats/chat_lines.hpp"
#include "daemon/chats/chat_session.hpp"
#include "daemon/chats/chat_store.hpp"
#include "daemon/core/daemon_state.hpp"
#include "daemon/core/log.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/sessions/command_line.hpp"
#include "wire/messages.hpp"
#include "wire/server_message.hpp"

namespace velk::chats {

namespace asio = boost::asio;
namespace sm = wire::server_message;

namespace {

constexpr const char* kTarget = "velk_daemon::chats";

struct CaptureState {
    std::shared_ptr<DaemonState> state;
    Uuid chat_id;
    wire::AgentProvider provider;
    bool conversation_rejected = false;
};

std::string id_text(const Uuid& id) { return id.to_string(); }

std::optional<AgentIdleEvent> completion_notification(const wire::ServerMessage& message, const wire::ChatInfo& chat,
                                                      bool& rejected) {
    const auto* done = message.get_if<sm::SessionCompleted>();
    if (!done) return std::nullopt;
    const bool was_rejected = rejected;
    rejected = false;
    if (was_rejected) return std::nullopt;
    if (!chat.session_id || *chat.session_id != done->session_id) return std::nullopt;
    AgentIdleEvent e;
    e.session_id = done->session_id;
    e.working_dir = chat.workspace_dir;
    e.detail = "Reply is ready";
    e.session_name = session::trim_unicode_space(chat.title).empty() ? std::string("Chat") : chat.title;
    e.chat_id = chat.id;
    return e;
}

// Closes the reply the ended session left open. False: nothing more to do.
asio::awaitable<void> close_open_reply(CaptureState& cs) {
    auto& state = *cs.state;
    try {
        std::string notice(kAgentStoppedNotice);
        co_await append_chat_interruption_notice(cs.chat_id, cs.provider, std::move(notice), state);
    } catch (const std::exception& e) {
        log::warn(kTarget, "failed to close the open turn of a dead chat session",
                  {{"chat_id", id_text(cs.chat_id)}, {"error", e.what()}});
    }
}

enum class Step { next, end };

asio::awaitable<Step> on_status(CaptureState& cs, const std::string& frame) {
    auto& state = *cs.state;
    std::optional<wire::ServerMessage> parsed;
    try {
        parsed = wire::deserialize_server_message(std::string_view(frame).substr(session::kStatusPrefix.size()));
    } catch (const std::exception& e) {
        log::warn(kTarget, "unparsable status frame in chat output", {{"chat_id", id_text(cs.chat_id)}, {"error", e.what()}});
        co_return Step::next;
    }
    wire::ServerMessage message = std::move(*parsed);
    try {
        auto chat = db_load_chat(*state.database, cs.chat_id);
        if (!chat) co_return Step::end;
        if (auto event = completion_notification(message, *chat, cs.conversation_rejected))
            if (state.session_manager) state.session_manager->agent_idle_tx().send(std::move(*event));
    } catch (const std::exception& e) {
        log::warn(kTarget, "failed to load chat for completion notification",
                  {{"chat_id", id_text(cs.chat_id)}, {"error", e.what()}});
    }
    push_chat_change(state, std::move(message));
    co_return Step::next;
}

asio::awaitable<Step> on_rejection(CaptureState& cs) {
    auto& state = *cs.state;
    cs.conversation_rejected = true;
    try {
        db_clear_chat_conversation_id(*state.database, cs.chat_id, now_utc());
    } catch (const std::exception& e) {
        log::warn(kTarget, "failed to clear rejected provider conversation id",
                  {{"chat_id", id_text(cs.chat_id)}, {"error", e.what()}});
    }
    try {
        co_await replicate_chat_record(cs.chat_id, state);
    } catch (const std::exception& e) {
        log::warn(kTarget, "failed to replicate cleared provider conversation id",
                  {{"chat_id", id_text(cs.chat_id)}, {"error", e.what()}});
    }
    co_return Step::next;
}

asio::awaitable<Step> on_delta(CaptureState& cs, const std::string& frame) {
    auto& state = *cs.state;
    std::optional<wire::ChatInfo> chat;
    try {
        chat = db_load_chat(*state.database, cs.chat_id);
    } catch (const std::exception& e) {
        log::warn(kTarget, "failed to reload chat after stream delta", {{"chat_id", id_text(cs.chat_id)}, {"error", e.what()}});
        co_return Step::next;
    }
    if (!chat) co_return Step::end;
    if (state.cluster->is_clustered()) {
        wire::ChatTranscriptEntry entry{Uuid::new_v4(), now_utc(), frame};
        co_await replicate_chat_line(state, cs.chat_id, std::move(entry), std::nullopt);
    }
    push_chat_line(state, *chat, frame);
    co_return Step::next;
}

asio::awaitable<Step> on_line(CaptureState& cs, const std::string& frame) {
    auto& state = *cs.state;
    const bool user = is_velk_user_line(frame);
    std::optional<wire::ChatTranscriptEntry> entry;
    if (!user) {
        try {
            entry = db_append_chat_line(*state.database, cs.chat_id, frame);
        } catch (const std::exception& e) {
            log::error(kTarget, "failed to persist chat output", {{"chat_id", id_text(cs.chat_id)}, {"error", e.what()}});
            co_return Step::next;
        }
        auto conversation = line_provider_session_id(cs.provider, frame);
        if (conversation) {
            try {
                db_set_chat_conversation_id(*state.database, cs.chat_id, *conversation, entry->recorded_at);
            } catch (const std::exception& e) {
                log::warn(kTarget, "failed to persist provider conversation id",
                          {{"chat_id", id_text(cs.chat_id)}, {"error", e.what()}});
            }
        }
        co_await replicate_chat_line(state, cs.chat_id, *entry, conversation);
    }
    std::optional<wire::ChatInfo> chat;
    try {
        chat = db_load_chat(*state.database, cs.chat_id);
    } catch (const std::exception& e) {
        log::warn(kTarget, "failed to reload chat after output", {{"chat_id", id_text(cs.chat_id)}, {"error", e.what()}});
        co_return Step::next;
    }
    if (!chat) co_return Step::end;
    push_chat_line(state, *chat, frame);
    co_return Step::next;
}

asio::awaitable<Step> on_frame(CaptureState& cs, const session::OutputChunk& chunk) {
    const std::string& frame = chunk.data();
    if (frame.size() >= session::kStatusPrefix.size() && frame.starts_with(session::kStatusPrefix))
        co_return co_await on_status(cs, frame);
    if (frame.find("No conversation found with session ID:") != std::string::npos) co_return co_await on_rejection(cs);
    if (is_stream_delta_line(frame)) co_return co_await on_delta(cs, frame);
    co_return co_await on_line(cs, frame);
}

asio::awaitable<void> capture_chat_output(std::shared_ptr<CaptureState> cs,
                                          std::shared_ptr<BroadcastReceiver<session::OutputChunk>> rx,
                                          std::shared_ptr<std::atomic<bool>> aborted) {
    for (;;) {
        auto r = co_await rx->recv();
        // A stopped capture writes nothing more, even for frames that were already waiting.
        if (aborted->load()) co_return;
        if (r.status == RecvStatus::closed) break;
        if (r.status == RecvStatus::lagged) {
            log::error(kTarget, "durable chat capture lagged; transcript is incomplete",
                       {{"chat_id", id_text(cs->chat_id)}, {"skipped", std::to_string(r.skipped)}});
            continue;
        }
        if (r.status != RecvStatus::ok) continue;
        if (co_await on_frame(*cs, *r.value) == Step::end) break;
    }
    if (!aborted->load()) co_await close_open_reply(*cs);
}

}  // namespace

ChatTask spawn_capture_task(std::shared_ptr<DaemonState> state, Uuid chat_id, wire::AgentProvider provider,
                            BroadcastReceiver<session::OutputChunk> rx) {
    auto executor = state->session_manager->executor();
    auto cs = std::make_shared<CaptureState>(CaptureState{std::move(state), chat_id, provider});
    auto receiver = std::make_shared<BroadcastReceiver<session::OutputChunk>>(std::move(rx));
    return spawn_chat_task(executor, [cs, receiver](std::shared_ptr<std::atomic<bool>> aborted) {
        return capture_chat_output(cs, receiver, std::move(aborted));
    });
}

}  // namespace velk::chats
