#include "daemon/core/daemon_state.hpp"
#include "daemon/rpc/forwarding.hpp"
#include "daemon/rpc/node_routing.hpp"
#include "daemon/notes/notes_routing.hpp"
#include "daemon/rpc/routed_requests.hpp"
#include "daemon/sessions/session_lane_handlers.hpp"

namespace velk::server {

namespace asio = boost::asio;

asio::awaitable<Replies> handle_notes_request(std::shared_ptr<DaemonState> state, wire::ClientMessage message,
                                              std::optional<std::string> node_id) {
    auto target = resolve_notes_target(*state->cluster, node_id);
    if (target.kind == NotesTarget::Kind::refused)
        co_return Replies{notes_error_reply(message, node_id, std::move(target.refusal))};
    Replies replies;
    if (target.kind == NotesTarget::Kind::remote)
        replies = co_await forward_notes_request(*state->cluster, target.node, message);
    else
        replies = Replies{not_available(message)};  // the notes vault is not wired into this daemon yet
    for (auto& reply : replies) reply = complete_notes_reply(std::move(reply), message, node_id);
    co_return replies;
}

}  // namespace velk::server
