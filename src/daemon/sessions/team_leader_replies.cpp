#include "daemon/sessions/team_leader_replies.hpp"

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "wire/json/reader.hpp"
#include "wire/messages.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

std::optional<std::string> leader_answer(const std::string& chunk) {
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

asio::awaitable<void> watch_team_leader_replies(TeamLeaderReplies replies, BroadcastReceiver<OutputChunk> rx) {
    const Uuid& team_id = replies.team_id;
    for (;;) {
        auto r = co_await rx.recv();
        if (r.status == RecvStatus::closed) co_return;
        if (r.status != RecvStatus::ok) continue;
        // Status lines, its own among them, are daemon frames.
        if (r.value->control || r.value->data().starts_with(kStatusPrefix)) continue;
        auto answer = leader_answer(r.value->data());
        if (!answer) continue;
        const auto owner = replies.owner.lock();
        if (!owner) co_return;

        wire::TeamChatMessage message;
        message.id = Uuid::new_v4();
        message.from_session_id = replies.session_id;
        message.to_session_id = Uuid::nil();
        message.payload = std::move(*answer);
        message.sent_at = now_utc();
        if (replies.store) {
            try {
                replies.store(team_id, message);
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
        replies.show(std::move(line));
    }
}

}  // namespace velk::sessions
