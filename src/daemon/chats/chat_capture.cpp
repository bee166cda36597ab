#include "daemon/chats/chat_capture.hpp"

#include <optional>
#include <utility>

#include "daemon/agents/conversation_usage.hpp"
#include "daemon/chats/chat_journal.hpp"
#include "daemon/chats/chat_lines.hpp"
#include "daemon/chats/chat_needs.hpp"
#include "daemon/chats/chat_store.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "util/time.hpp"
#include "wire/messages.hpp"
#include "wire/server_message.hpp"

namespace velk::chats {

namespace asio = boost::asio;
namespace sm = wire::server_message;

namespace {

std::string id_text(const Uuid& id) { return id.to_string(); }

enum class Step { next, end };

enum class Kind { status, rejection, delta, user, line };

Kind frame_kind(const std::string& frame) {
    if (frame.starts_with(sessions::kStatusPrefix)) return Kind::status;
    if (agents::is_missing_conversation(frame)) return Kind::rejection;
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

using Run = std::vector<std::pair<Kind, const sessions::OutputChunk*>>;
using Aborted = std::shared_ptr<std::atomic<bool>>;

// One chat's capture: what it reads, what it remembers between frames, and whom it tells.
class ChatCapture {
public:
    ChatCapture(std::shared_ptr<ChatNeeds> state, Uuid chat_id, wire::AgentProvider provider,
                BroadcastReceiver<sessions::OutputChunk> rx, CaptureEvents tell_session)
        : state_(std::move(state)),
          chat_id_(chat_id),
          provider_(provider),
          rx_(std::move(rx)),
          tell_session_(std::move(tell_session)) {}

    // The capture never skips a frame: it reads without loss, and the agent's reader waits while
    // the capture is a broadcast's capacity behind. It takes what is waiting in one go.
    asio::awaitable<void> run(Aborted aborted) {
        constexpr std::size_t kBatch = 256;
        std::vector<sessions::OutputChunk> frames;
        for (;;) {
            frames.clear();
            auto batch = co_await rx_.recv_some(std::move(frames), kBatch);
            frames = std::move(batch.values);
            const auto r = std::move(batch.result);
            // A stopped capture writes nothing more, even for frames that were already waiting.
            if (aborted->load()) co_return;
            if (r.status == RecvStatus::closed) break;
            if (r.status == RecvStatus::lagged) {
                log::error(log_target::chats, "durable chat capture lagged; transcript is incomplete",
                           {{"chat_id", id_text(chat_id_)}, {"skipped", std::to_string(r.skipped)}});
                continue;
            }
            if (r.status != RecvStatus::ok) continue;
            if (co_await on_frames(frames, aborted) == Step::end) break;
        }
        if (aborted->load()) co_return;
        CaptureEvent ended = OutputEnded{};
        co_await tell_session_(std::move(ended), aborted);
    }

private:
    // Frames in output order; consecutive lines form one run, a status or rejection frame ends it.
    asio::awaitable<Step> on_frames(std::vector<sessions::OutputChunk> frames, Aborted aborted) {
        Run run;
        for (const auto& chunk : frames) {
            const auto kind = frame_kind(chunk.data());
            if (kind != Kind::status && kind != Kind::rejection) {
                run.emplace_back(kind, &chunk);
                continue;
            }
            if (co_await on_run(run, aborted) == Step::end) co_return Step::end;
            run.clear();
            if (aborted->load()) co_return Step::end;
            Step step;
            if (kind == Kind::status)
                step = co_await on_status(chunk, aborted);
            else
                step = co_await on_rejection(aborted);
            if (step == Step::end) co_return Step::end;
        }
        co_return co_await on_run(run, aborted);
    }

    // A run of stream deltas and transcript lines handled together: stored in one transaction,
    // the chat reloaded once, every line replicated in order, then pushed with that chat. An agent
    // that writes faster than one line at a time gets larger runs instead of falling behind.
    asio::awaitable<Step> on_run(Run run, Aborted aborted) {
        if (run.empty()) co_return Step::next;
        auto& state = *state_;
        std::vector<std::string> stored;
        bool has_deltas = false;
        for (const auto& [kind, chunk] : run) {
            if (kind == Kind::line) stored.push_back(chunk->data());
            has_deltas |= kind == Kind::delta;
        }
        auto job = [database = state.database, chat_id = chat_id_, provider = provider_, stored, has_deltas, aborted] {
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
                co_await replicate_chat_line(state, chat_id_, (*result.entries)[i], result.conversations[i]);
                if (aborted->load()) co_return Step::end;
            } else if (kind == Kind::delta) {
                // Deltas go out only once the chat reloaded: none when that failed or the chat is gone.
                if (!result.chat) continue;
                if (clustered) {
                    wire::ChatTranscriptEntry entry{Uuid::new_v4(), now_utc(), chunk->data()};
                    co_await replicate_chat_line(state, chat_id_, std::move(entry), std::nullopt);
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

    asio::awaitable<Step> on_status(sessions::OutputChunk chunk, Aborted aborted) {
        auto& state = *state_;
        const std::string& frame = chunk.data();
        std::optional<wire::ServerMessage> parsed;
        try {
            parsed = wire::deserialize_server_message(std::string_view(frame).substr(sessions::kStatusPrefix.size()));
        } catch (const std::exception& e) {
            log::warn(log_target::chats, "unparsable status frame in chat output",
                      {{"chat_id", id_text(chat_id_)}, {"error", e.what()}});
            co_return Step::next;
        }
        wire::ServerMessage message = std::move(*parsed);
        // The end of the chat's current agent process, unless it answered a rejected conversation,
        // whose turn is being sent again without it.
        std::optional<wire::ChatInfo> ended;
        try {
            auto chat = db_load_chat(*state.database, chat_id_);
            if (!chat) co_return Step::end;
            if (const auto* done = message.get_if<sm::SessionCompleted>()) {
                const bool after_rejection = std::exchange(conversation_rejected_, false);
                if (!after_rejection && chat->session_id == done->session_id) ended = std::move(*chat);
            }
        } catch (const std::exception& e) {
            log::warn(log_target::chats, "failed to load chat for completion notification",
                      {{"chat_id", id_text(chat_id_)}, {"error", e.what()}});
        }
        if (ended) {
            CaptureEvent ready = ReplyReady{*ended};
            co_await tell_session_(std::move(ready), aborted);
        }
        push_chat_change(state, std::move(message));
        // The agent process ended; the session lives on and the next message starts a new one.
        if (ended) {
            CaptureEvent stopped = AgentStopped{*ended->session_id, chunk.seq};
            co_await tell_session_(std::move(stopped), aborted);
        }
        co_return Step::next;
    }

    asio::awaitable<Step> on_rejection(Aborted aborted) {
        conversation_rejected_ = true;
        CaptureEvent rejected = ConversationRejected{};
        co_await tell_session_(std::move(rejected), aborted);
        co_return Step::next;
    }

    std::shared_ptr<ChatNeeds> state_;
    Uuid chat_id_;
    wire::AgentProvider provider_;
    BroadcastReceiver<sessions::OutputChunk> rx_;
    CaptureEvents tell_session_;
    // Set by a rejected conversation until the turn sent again without it completes.
    bool conversation_rejected_ = false;
};

}  // namespace

ChatTask spawn_capture_task(TaskScope& tasks, asio::any_io_executor executor, std::shared_ptr<ChatNeeds> state,
                            Uuid chat_id, wire::AgentProvider provider, BroadcastReceiver<sessions::OutputChunk> rx,
                            CaptureEvents tell_session) {
    auto capture =
        std::make_shared<ChatCapture>(std::move(state), chat_id, provider, std::move(rx), std::move(tell_session));
    return spawn_chat_task(tasks, std::move(executor),
                           [capture](Aborted aborted) { return capture->run(std::move(aborted)); });
}

}  // namespace velk::chats
