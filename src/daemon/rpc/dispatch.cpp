#include "daemon/rpc/dispatch.hpp"

#include "daemon/core/daemon_state.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/notes/notes_routing.hpp"
#include "daemon/rpc/dispatch_delivery.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/request_lanes.hpp"
#include "daemon/rpc/routed_requests.hpp"
#include "daemon/sessions/session_lane_handlers.hpp"
#include "util/error.hpp"
#include "wire/messages.hpp"

namespace velk::server {

namespace asio = boost::asio;
using K = wire::ClientMessage::Kind;

namespace {

asio::awaitable<Replies> answer(wire::ServerMessage message) { co_return Replies{std::move(message)}; }

asio::awaitable<Replies> unknown_request() {
    log::warn(log_target::server, "ws: ignoring unrecognized client message from newer client");
    co_return Replies{};
}

asio::awaitable<Replies> lane_request(const wire::ClientMessage& message) {
    log::error(log_target::server, "off-loop client message reached handle_client_message - routing bug",
               {{"message", message.kind_name()}});
    co_return Replies{};
}

// A plain function: g++ 12 destroys locals declared in the cases of a switch inside a coroutine twice.
asio::awaitable<Replies> route(std::shared_ptr<DaemonState> state, ConnectionContext& ctx,
                               const wire::ClientMessage& message) {
    switch (message.kind()) {
        case K::Auth: return answer(error_message("already authenticated"));
        case K::Keepalive: return answer(wire::ServerMessage(wire::ServerMessage::Kind::KeepaliveAck));
        case K::TaskMoveStep: return answer(error_message("task move steps are internal daemon requests"));
        case K::Unknown: return unknown_request();
        default: break;
    }
    const auto* handler = state->handlers ? state->handlers->find(message.kind()) : nullptr;
    if (handler) return (*handler)(rpc::Request{std::move(state), ctx, message});
    if (rpc::lane_of(message.kind()) != rpc::Lane::request) return lane_request(message);
    return answer(not_available(message));
}

}  // namespace

bool is_offloop_message(const wire::ClientMessage& message) {
    return rpc::lane_of(message.kind()) == rpc::Lane::offloop;
}

asio::awaitable<void> handle_client_message(std::shared_ptr<DaemonState> state, ConnectionContext& ctx,
                                            wire::ClientMessage message) {
    if (ctx.adoption_mode && !rpc::admitted_in_adoption_mode(message.kind())) {
        deliver_reply(ctx, error_message("adoption mode: this operation is not permitted"));
        co_return;
    }
    if (log::enabled(log::Level::debug, log_target::server))
        log::debug(log_target::server, "ws: handling client message",
                   {{"message", std::string(wire::message_debug_label(wire::debug_text(message)))}});

    // Notes requests that name a node are routed before their handler.
    auto notes_target = wire::take_notes_node_id(message);
    if (notes_target.applicable) {
        auto out = co_await handle_notes_request(state, std::move(message), std::move(notes_target.node_id));
        deliver_replies(ctx, out);
        co_return;
    }

    // The table's handlers answer their own failures.
    auto replies = co_await route(state, ctx, message);
    deliver_replies(ctx, replies);
}

}  // namespace velk::server
