#include "daemon/agents/permission_answers.hpp"

#include "daemon/agents/sdk_process.hpp"
#include "daemon/core/daemon_state.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/db/database.hpp"
#include "daemon/db/row_helpers.hpp"
#include "daemon/db/store_support.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "wire/client_message.hpp"

namespace velk::agents {

namespace asio = boost::asio;

namespace {

struct ChatAgent {
    std::string provider;
    std::optional<std::string> session_id;
};

std::optional<ChatAgent> load_chat_agent(db::Database& database, const Uuid& chat_id) {
    return database.with([&](db::Connection& c) -> std::optional<ChatAgent> {
        auto stmt = c.cached("SELECT provider, session_id FROM chats WHERE id = ?1");
        stmt.bind_all(chat_id.to_string());
        if (!db::step_or_end(stmt)) return std::nullopt;
        return ChatAgent{stmt.text(0), stmt.optional_text(1)};
    });
}

}  // namespace

asio::awaitable<void> approve_session_permissions(session::SessionManager& manager, Uuid session_id,
                                                  std::vector<std::string> request_ids,
                                                  std::map<std::string, PermissionAnswers> answers) {
    if (request_ids.empty()) throw Error("at least one permission request id is required");
    auto s = manager.get_session(session_id);
    std::optional<PermissionResponder> responder;
    {
        std::lock_guard lock(s->mutex);
        if (s->info.mode != wire::SessionMode::Sdk) throw Error("session " + session_id.to_string() + " is not an SDK session");
        if (s->info.provider != wire::AgentProvider::Claude)
            throw Error("session " + session_id.to_string() + " does not use Claude permissions");
        auto* process = dynamic_cast<SdkProcess*>(s->backend.get());
        if (!process || process->exited()) throw Error("chat agent process is not running");
        responder = process->responder();
    }
    co_await answer_permissions(std::move(*responder), std::move(request_ids), std::move(answers));
}

asio::awaitable<Replies> approve_chat_permissions_request(rpc::Request req) {
    const auto& msg = req.as<wire::client_message::ApproveChatPermissions>();
    auto state = req.state;
    const Uuid chat_id = msg.chat_id;
    std::vector<std::string> ids = msg.request_ids;
    std::map<std::string, PermissionAnswers> answers;
    for (const auto& [id, per_question] : msg.answers) {
        PermissionAnswers a;
        for (const auto& [q, text] : per_question) a[q] = text;
        answers[id] = std::move(a);
    }
    std::string failure;
    try {
        if (!state->session_manager || !state->database) throw Error("chat " + chat_id.to_string() + " not found");
        auto database = state->database;
        auto load = [database, chat_id] { return load_chat_agent(*database, chat_id); };
        auto chat = co_await run_blocking(std::move(load));
        if (!chat) throw Error("chat " + chat_id.to_string() + " not found");
        if (chat->provider != "claude") throw Error("chat " + chat_id.to_string() + " does not use Claude permissions");
        std::optional<Uuid> session_id;
        if (chat->session_id) session_id = db::parse_uuid_lenient(*chat->session_id);
        if (!session_id) throw Error("chat " + chat_id.to_string() + " has no running agent");
        co_await approve_session_permissions(*state->session_manager, *session_id, std::move(ids), std::move(answers));
        co_return Replies{};
    } catch (const std::exception& e) {
        failure = e.what();
    }
    co_return Replies{server::error_message(failure)};
}

}  // namespace velk::agents
