#include "daemon/server/dispatch.hpp"

#include "daemon/daemon_state.hpp"
#include "daemon/log.hpp"
#include "daemon/server/message_codec.hpp"
#include "daemon/server/session_lane_handlers.hpp"
#include "daemon/server/system_handlers.hpp"
#include "wire/messages.hpp"

namespace velk::server {

namespace asio = boost::asio;
using K = wire::ClientMessage::Kind;

namespace {
constexpr std::string_view kTarget = "velkd::server";

bool allowed_in_adoption_mode(K kind) {
    return kind == K::Auth || kind == K::ClusterStatus || kind == K::GetClusterConfig || kind == K::InitCluster ||
           kind == K::DiscoverNodes;
}

bool served_elsewhere(K kind) {
    switch (kind) {
        case K::Attach: case K::Detach: case K::OpenSession: case K::CloseSession: case K::SubscribeOutput:
        case K::UnsubscribeOutput: case K::ClaimSession: case K::KillSession: case K::RenameSession:
        case K::TagSession: case K::SetSessionAttention: case K::GetSessionHistory: case K::GetSessionHistoryPage:
        case K::ExportSession: case K::SaveSessionFile:
            return true;
        default:
            return false;
    }
}
}  // namespace

bool is_offloop_message(const wire::ClientMessage& message) {
    switch (message.kind()) {
        case K::KillSession: case K::RenameSession: case K::TagSession: case K::SetSessionAttention:
        case K::GetSessionHistory: case K::GetSessionHistoryPage: case K::ExportSession: case K::SaveSessionFile:
            return true;
        default:
            return false;
    }
}

asio::awaitable<void> handle_client_message(std::shared_ptr<DaemonState> state, ConnectionContext& ctx,
                                            wire::ClientMessage message) {
    const auto kind = message.kind();
    if (ctx.adoption_mode && !allowed_in_adoption_mode(kind)) {
        ctx.send(error_message("adoption mode: this operation is not permitted"));
        co_return;
    }
    if (log::enabled(log::Level::debug, kTarget))
        log::debug(kTarget, "ws: handling client message",
                   {{"message", std::string(wire::message_debug_label(wire::debug_text(message)))}});
    switch (kind) {
        case K::Keepalive:
            ctx.send(wire::ServerMessage(wire::ServerMessage::Kind::KeepaliveAck));
            co_return;
        case K::Auth:
            ctx.send(error_message("already authenticated"));
            co_return;
        case K::Unknown:
            log::warn(kTarget, "ws: ignoring unrecognized client message from newer client");
            co_return;
        default:
            break;
    }
    if (served_elsewhere(kind)) {
        log::error(kTarget, "off-loop client message reached handle_client_message - routing bug",
                   {{"message", message.kind_name()}});
        co_return;
    }
    if (co_await handle_system_request(state, ctx, message)) co_return;
    ctx.send(not_available(message));
}

}  // namespace velk::server
