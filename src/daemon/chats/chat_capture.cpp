#include "daemon/chats/chat_capture.hpp"

#include "daemon/chats/chat_lines.hpp"
#include "daemon/chats/chat_journal.hpp"
#include "daemon/chats/chat_store.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "util/utf8.hpp"
#include "wire/messages.hpp"
#include "wire/server_message.hpp"

namespace velk::chats {

namespace asio = boost::asio;
namespace sm = wire::server_message;

namespace {

struct CaptureState {
    std::shared_ptr<DaemonContext> state;
    Uuid chat_id;
    wire::AgentProvider provider;
    CaptureEnded on_end;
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
    e.session_name = trim_unicode_space(chat.title).empty() ? std::string("Chat") : chat.title;
    e.chat_id = chat.id;
    return e;
}

enum class Step { next, end };

asio::awaitable<Step> on_status(CaptureState& cs, const sessions::OutputChunk& chunk,
                                const std::shared_ptr<std::atomic<bool>>& aborted) {
    auto& state = *cs.state;
    const std::string& frame = chunk.data();
    std::optional<wire::ServerMessage> parsed;
    try {
        parsed = wire::deserialize_server_message(std::string_view(frame).substr(sessions::kStatusPrefix.size()));
    } catch (const std::exception& e) {
        log::warn(log_target::chats, "unparsable status frame in chat output",
                  {{"chat_id", id_text(cs.chat_id)}, {"error", e.what()}});
        co_return Step::next;
    }
    wire::ServerMessage message = std::move(*parsed);
    // The end of the chat's current agent process, unless it answered a rejected conversation,
    // whose turn is being sent again without it.
    std::optional<Uuid> ended;
    try {
        auto chat = db_load_chat(*state.database, cs.chat_id);
        if (!chat) co_return Step::end;
        const bool after_rejection = cs.conversation_rejected;
        if (auto event = completion_notification(message, *chat, cs.conversation_rejected))
            if (state.session_manager) state.session_manager->agent_idle_tx().send(std::move(*event));
        const auto* done = message.get_if<sm::SessionCompleted>();
        if (done && !after_rejection && chat->session_id == done->session_id) ended = done->session_id;
    } catch (const std::exception& e) {
        log::warn(log_target::chats, "failed to load chat for completion notification",
                  {{"chat_id", id_text(cs.chat_id)}, {"error", e.what()}});
    }
    push_chat_change(state, std::move(message));
    if (ended) {
        // The agent process ended; the session lives on and the next message starts a new one.
        CaptureEnd end{*ended, chunk.seq};
        co_await cs.on_end(end, aborted);
    }
    co_return Step::next;
}

asio::awaitable<Step> on_rejection(CaptureState& cs) {
    auto& state = *cs.state;
    cs.conversation_rejected = true;
    try {
        db_clear_chat_conversation_id(*state.database, cs.chat_id, now_utc());
    } catch (const std::exception& e) {
        log::warn(log_target::chats, "failed to clear rejected provider conversation id",
                  {{"chat_id", id_text(cs.chat_id)}, {"error", e.what()}});
    }
    try {
        co_await replicate_chat_record(cs.chat_id, state);
    } catch (const std::exception& e) {
        log::warn(log_target::chats, "failed to replicate cleared provider conversation id",
                  {{"chat_id", id_text(cs.chat_id)}, {"error", e.what()}});
    }
    co_return Step::next;
}

enum class Kind { status, rejection, delta, user, line };

Kind frame_kind(const std::string& frame) {
    if (frame.starts_with(sessions::kStatusPrefix)) return Kind::status;
    if (frame.find("No conversation found with session ID:") != std::string::npos) return Kind::rejection;
    auto type = line_type(frame);
    if (type && is_stream_delta_type(*type)) return Kind::delta;
    if (type == "velk_user") return Kind::user;
    return Kind::line;
}

// What the blocking pool did with a run of lines: the entries stored for the transcript lines
// (none when storing failed), the conversation id of each, and the chat reloaded once after.
struct RunStored {
    bool skipped = false;  // the capture was stopped before anything was written
    std::optional<std::vector<wire::ChatTranscriptEntry>> entries;
    std::vector<std::optional<std::string>> conversations;
    bool loaded = false;
    std::optional<wire::ChatInfo> chat;
};

RunStored store_run(db::Database& database, const Uuid& chat_id, wire::AgentProvider provider,
                    const std::vector<std::string>& lines, bool has_deltas, const std::atomic<bool>& aborted) {
    RunStored out;
    // The stop request writes its own closing line once the capture is stopped.
    if (aborted.load()) {
        out.skipped = true;
        return out;
    }
    const auto id = id_text(chat_id);
    try {
        out.entries = db_append_chat_lines(database, chat_id, lines);
    } catch (const std::exception& e) {
        log::error(log_target::chats, "failed to persist chat output", {{"chat_id", id}, {"error", e.what()}});
    }
    if (out.entries) {
        std::optional<std::size_t> newest;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            out.conversations.push_back(line_provider_session_id(provider, lines[i]));
            if (out.conversations.back()) newest = i;
        }
        // The store keeps the id with the newest stamp: the run's last one decides.
        if (newest) {
            try {
                db_set_chat_conversation_id(database, chat_id, *out.conversations[*newest],
                                            (*out.entries)[*newest].recorded_at);
            } catch (const std::exception& e) {
                log::warn(log_target::chats, "failed to persist provider conversation id",
                          {{"chat_id", id}, {"error", e.what()}});
            }
        }
    }
    try {
        out.chat = db_load_chat(database, chat_id);
        out.loaded = true;
    } catch (const std::exception& e) {
        const char* what = lines.empty() && has_deltas ? "failed to reload chat after stream delta"
                                                       : "failed to reload chat after output";
        log::warn(log_target::chats, what, {{"chat_id", id}, {"error", e.what()}});
    }
    return out;
}

// A run of stream deltas and transcript lines handled together: stored in one transaction,
// the chat reloaded once, every line replicated in order, then pushed with that chat. An agent
// that writes faster than one line at a time gets larger runs instead of falling behind.
asio::awaitable<Step> on_run(CaptureState& cs, std::vector<std::pair<Kind, const sessions::OutputChunk*>>& run,
                             const std::shared_ptr<std::atomic<bool>>& aborted) {
    if (run.empty()) co_return Step::next;
    auto& state = *cs.state;
    std::vector<std::string> stored;
    bool has_deltas = false;
    for (const auto& [kind, chunk] : run) {
        if (kind == Kind::line) stored.push_back(chunk->data());
        has_deltas |= kind == Kind::delta;
    }
    auto database = state.database;
    const auto chat_id = cs.chat_id;
    const auto provider = cs.provider;
    auto job = [database, chat_id, provider, stored, has_deltas, aborted] {
        return store_run(*database, chat_id, provider, stored, has_deltas, *aborted);
    };
    auto result = co_await run_blocking(std::move(job));
    if (result.skipped || aborted->load()) co_return Step::end;

    const bool clustered = state.cluster->keeps_replicated_state();
    std::vector<std::string> pushed;
    std::size_t next_entry = 0;
    for (const auto& [kind, chunk] : run) {
        if (kind == Kind::line) {
            if (!result.entries) continue;
            const auto i = next_entry++;
            co_await replicate_chat_line(state, chat_id, (*result.entries)[i], result.conversations[i]);
            if (aborted->load()) co_return Step::end;
        } else if (kind == Kind::delta) {
            // Deltas go out only once the chat reloaded: none when that failed or the chat is gone.
            if (!result.chat) continue;
            if (clustered) {
                wire::ChatTranscriptEntry entry{Uuid::new_v4(), now_utc(), chunk->data()};
                co_await replicate_chat_line(state, chat_id, std::move(entry), std::nullopt);
                if (aborted->load()) co_return Step::end;
            }
        }
        pushed.push_back(chunk->data());
    }
    if (!result.loaded) co_return Step::next;
    if (!result.chat) co_return Step::end;
    push_chat_lines(state, *result.chat, std::move(pushed));
    co_return Step::next;
}

// Frames in output order; consecutive lines form one run, a status or rejection frame ends it.
asio::awaitable<Step> on_frames(CaptureState& cs, const std::vector<sessions::OutputChunk>& frames,
                                const std::shared_ptr<std::atomic<bool>>& aborted) {
    std::vector<std::pair<Kind, const sessions::OutputChunk*>> run;
    for (const auto& chunk : frames) {
        const auto kind = frame_kind(chunk.data());
        if (kind != Kind::status && kind != Kind::rejection) {
            run.emplace_back(kind, &chunk);
            continue;
        }
        if (co_await on_run(cs, run, aborted) == Step::end) co_return Step::end;
        run.clear();
        if (aborted->load()) co_return Step::end;
        const auto step = kind == Kind::status ? co_await on_status(cs, chunk, aborted) : co_await on_rejection(cs);
        if (step == Step::end) co_return Step::end;
    }
    co_return co_await on_run(cs, run, aborted);
}

// The capture never skips a frame: it reads without loss, and the agent's reader waits while
// the capture is a broadcast's capacity behind. It takes what is waiting in one go.
asio::awaitable<void> capture_chat_output(std::shared_ptr<CaptureState> cs,
                                          std::shared_ptr<BroadcastReceiver<sessions::OutputChunk>> rx,
                                          std::shared_ptr<std::atomic<bool>> aborted) {
    constexpr std::size_t kBatch = 256;
    std::vector<sessions::OutputChunk> frames;
    for (;;) {
        frames.clear();
        auto r = co_await rx->recv_some(frames, kBatch);
        // A stopped capture writes nothing more, even for frames that were already waiting.
        if (aborted->load()) co_return;
        if (r.status == RecvStatus::closed) break;
        if (r.status == RecvStatus::lagged) {
            log::error(log_target::chats, "durable chat capture lagged; transcript is incomplete",
                       {{"chat_id", id_text(cs->chat_id)}, {"skipped", std::to_string(r.skipped)}});
            continue;
        }
        if (r.status != RecvStatus::ok) continue;
        if (co_await on_frames(*cs, frames, aborted) == Step::end) break;
    }
    if (aborted->load()) co_return;
    CaptureEnd end;
    co_await cs->on_end(end, aborted);
}

}  // namespace

ChatTask spawn_capture_task(std::shared_ptr<DaemonContext> state, Uuid chat_id, wire::AgentProvider provider,
                            BroadcastReceiver<sessions::OutputChunk> rx, CaptureEnded on_end) {
    auto executor = state->session_manager->executor();
    auto cs = std::make_shared<CaptureState>(CaptureState{std::move(state), chat_id, provider, std::move(on_end)});
    auto receiver = std::make_shared<BroadcastReceiver<sessions::OutputChunk>>(std::move(rx));
    return spawn_chat_task(executor, [cs, receiver](std::shared_ptr<std::atomic<bool>> aborted) {
        return capture_chat_output(cs, receiver, std::move(aborted));
    });
}

}  // namespace velk::chats
