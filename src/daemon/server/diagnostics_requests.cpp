#include "daemon/daemon_state.hpp"
#include "daemon/server/forwarding.hpp"
#include "daemon/server/node_routing.hpp"
#include "daemon/server/routed_requests.hpp"
#include "daemon/server/session_lane_handlers.hpp"
#include "daemon/server/system_handlers.hpp"

namespace velk::server {

namespace asio = boost::asio;
namespace cm = wire::client_message;
using K = wire::ClientMessage::Kind;

asio::awaitable<Replies> handle_diagnostics_request(std::shared_ptr<DaemonState> state,
                                                    const wire::ClientMessage& message) {
    switch (message.kind()) {
        case K::ListOsUsers: {
            const auto& request = *message.get_if<cm::ListOsUsers>();
            if (auto target = resolve_diagnostics_target(*state->cluster, request.node_id))
                co_return co_await forward_diagnostics_request(*state->cluster, *target,
                                                               wire::ClientMessage(cm::ListOsUsers{}));
            auto reply = co_await list_os_users_here(state);
            co_return Replies{std::move(reply)};
        }
        case K::GetDaemonLog: {
            const auto& request = *message.get_if<cm::GetDaemonLog>();
            if (auto target = resolve_diagnostics_target(*state->cluster, request.node_id)) {
                cm::GetDaemonLog forwarded;
                forwarded.lines = request.lines;
                co_return co_await forward_diagnostics_request(*state->cluster, *target,
                                                               wire::ClientMessage(std::move(forwarded)));
            }
            auto reply = co_await daemon_log_here(state, request.lines);
            co_return Replies{std::move(reply)};
        }
        default: co_return Replies{not_available(message)};
    }
}

}  // namespace velk::server
