#include "daemon/sessions/session_lane_handlers.hpp"

#include "daemon/sessions/session_handlers.hpp"
#include "daemon/sessions/session_manager.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

asio::awaitable<rpc::Replies> list_sessions(std::shared_ptr<SessionManager> manager) {
    if (!manager) co_return rpc::Replies{wire::ServerMessage(wire::server_message::SessionList{})};
    // Moved in: a braced list would copy every session's record once more.
    rpc::Replies replies;
    replies.emplace_back(session_list_reply(*manager));
    co_return replies;
}

asio::awaitable<std::vector<Uuid>> release_connection_claims(std::shared_ptr<SessionManager> manager,
                                                             std::string connection_id) {
    if (!manager) co_return std::vector<Uuid>{};
    co_return co_await manager->input().release_connection_claims(std::move(connection_id));
}

void detach_session(SessionManager* manager, const Uuid& session_id) {
    if (!manager) return;
    try {
        manager->attachments()->detach(session_id);
    } catch (const std::exception&) {
    }
}

}  // namespace velk::sessions
