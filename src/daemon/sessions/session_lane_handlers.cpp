#include "daemon/sessions/session_lane_handlers.hpp"

#include "daemon/core/daemon_context.hpp"
#include "daemon/sessions/session_handlers.hpp"
#include "daemon/sessions/session_manager.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

asio::awaitable<rpc::Replies> list_sessions(std::shared_ptr<DaemonContext> state) {
    if (!state->session_manager) co_return rpc::Replies{wire::ServerMessage(wire::server_message::SessionList{})};
    co_return co_await list_session_replies(*state);
}

asio::awaitable<std::vector<Uuid>> release_connection_claims(std::shared_ptr<DaemonContext> state,
                                                             std::string connection_id) {
    if (!state->session_manager) co_return std::vector<Uuid>{};
    co_return co_await state->session_manager->input().release_connection_claims(std::move(connection_id));
}

void detach_session(DaemonContext& state, const Uuid& session_id) {
    if (!state.session_manager) return;
    try {
        state.session_manager->attachments()->detach(session_id);
    } catch (const std::exception&) {
    }
}

}  // namespace velk::sessions
