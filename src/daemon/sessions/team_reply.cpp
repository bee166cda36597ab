// The final answers of a structured team leader, kept as team messages and echoed as status lines.

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "wire/json/reader.hpp"
#include "wire/messages.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

namespace {

// The answer of a "result" event, or of a successful "velk_result" event.
std::optional<std::string> answer_text(const std::string& chunk) {
    json::Value v;
    try {
        v = json::parse(chunk);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (v.kind() != json::Kind::Object) return std::nullopt;
    const auto* type = v.find("type");
    if (!type || type->kind() != json::Kind::String) return std::nullopt;
    const json::Value* text = nullptr;
    if (type->as_string() == "result") {
        text = v.find("result");
    } else if (type->as_string() == "velk_result") {
        const auto* success = v.find("success");
        if (!success || success->kind() != json::Kind::Bool || !success->as_bool()) return std::nullopt;
        text = v.find("summary");
    }
    if (!text || text->kind() != json::Kind::String) return std::nullopt;
    if (trim_unicode_space(text->as_string()).empty()) return std::nullopt;
    return text->as_string();
}

}  // namespace

void SessionManager::start_team_leader_replies(TaskScope& tasks, const Uuid& session_id, const Uuid& team_id,
                                               BroadcastReceiver<OutputChunk> rx) {
    auto replies = persist_team_leader_reply(weak_from_this(), session_id, team_id, std::move(rx));
    tasks.spawn(watch_executor(session_id), std::move(replies));
}

asio::awaitable<void> SessionManager::persist_team_leader_reply(std::weak_ptr<SessionManager> weak, Uuid session_id,
                                                                Uuid team_id, BroadcastReceiver<OutputChunk> rx) {
    for (;;) {
        auto r = co_await rx.recv();
        if (r.status == RecvStatus::closed) co_return;
        if (r.status != RecvStatus::ok) continue;
        // Status lines, its own among them, are daemon frames.
        if (r.value->control || r.value->data().starts_with(kStatusPrefix)) continue;
        auto answer = answer_text(r.value->data());
        if (!answer) continue;
        auto self = weak.lock();
        if (!self) co_return;

        wire::TeamChatMessage message;
        message.id = Uuid::new_v4();
        message.from_session_id = session_id;
        message.to_session_id = Uuid::nil();
        message.payload = std::move(*answer);
        message.sent_at = now_utc();
        if (const auto& store = self->options_.team_message_writer) {
            try {
                store(team_id, message);
            } catch (const std::exception& e) {
                log::warn(
                    log_target::session, "failed to persist team leader reply",
                    {{"team_id", team_id.to_string()}, {"message_id", message.id.to_string()}, {"error", e.what()}});
            }
        }
        std::string line;
        try {
            wire::server_message::TeamMessage payload;
            payload.team_id = team_id;
            payload.message = std::move(message);
            line = std::string(kStatusPrefix) + wire::serialize_server_message(wire::ServerMessage(std::move(payload)));
        } catch (const std::exception&) {
            continue;
        }
        const SessionPtr s = self->table_.find(session_id);
        if (!s) continue;
        s->output()->publish_control(std::move(line));
    }
}

}  // namespace velk::sessions
