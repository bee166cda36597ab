#include "daemon/rpc/dispatch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/rpc/answer_room.hpp"
#include "daemon/rpc/answer_size.hpp"
#include "daemon/rpc/client_endpoint.hpp"
#include "daemon/rpc/daemon_state.hpp"
#include "daemon/rpc/dispatch_delivery.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/request_lanes.hpp"
#include "daemon/rpc/router.hpp"
#include "util/error.hpp"
#include "wire/messages.hpp"
#include "wire/request_rules.hpp"

namespace velk::rpc {

namespace asio = boost::asio;
using K = wire::ClientMessage::Kind;

namespace {

asio::awaitable<Replies> answer(wire::ServerMessage message) { co_return Replies{std::move(message)}; }

// The connection that read it has logged it with its type.
asio::awaitable<Replies> unknown_request() { co_return Replies{}; }

asio::awaitable<Replies> lane_request(wire::ClientMessage message) {
    log::error(log_target::server, "off-loop client message reached handle_client_message - routing bug",
               {{"message", message.kind_name()}});
    co_return Replies{};
}

// The lane requests that also come through the request lane: a new session and the input
// requests are served there as on their own lanes; every other lane request never comes this way.
bool served_from_request_lane(K kind) {
    switch (rpc::lane_of(kind)) {
        case rpc::Lane::request:
        case rpc::Lane::connection:
        case rpc::Lane::own_task: return true;
        case rpc::Lane::input: return kind != K::ClaimSession;
        case rpc::Lane::stream:
        case rpc::Lane::offloop: return false;
    }
    return false;
}

asio::awaitable<Replies> frame(std::shared_ptr<DaemonState> state, Lasting<ConnectionContext> ctx,
                               wire::ClientMessage message) {
    // The kinds no module serves (no_handler): the connection answers them itself.
    const auto kind = message.kind();
    if (kind == K::Auth) return answer(error_message("already authenticated"));
    if (kind == K::Keepalive) return answer(wire::ServerMessage(wire::ServerMessage::Kind::KeepaliveAck));
    if (kind == K::Unknown) return unknown_request();
    if (wire::client_message_route(kind).forwarding == wire::Forwarding::only)
        return answer(error_message("task move steps are internal daemon requests"));
    if (!served_from_request_lane(kind)) return lane_request(std::move(message));
    return serve_request(std::move(state), *ctx, std::move(message));
}

// What a request's call shares with whatever serves it: the request's own copy of its
// connection's context (its room is its own) and its message.
struct Served {
    ConnectionContext ctx;
    wire::ClientMessage message;
};

asio::awaitable<void> serve_and_reply(std::shared_ptr<DaemonState> state, ConnectionContext ctx,
                                      wire::ClientMessage message, RequestTicket ticket) {
    ctx.request_bytes = ticket.message_bytes();
    auto replies = co_await serve_request(std::move(state), ctx, std::move(message));
    for (auto& r : replies)
        if (!co_await ctx.reply.push(std::move(r))) co_return;
}

asio::awaitable<void> serve_and_reply_in_turn(std::shared_ptr<DaemonState> state, ConnectionContext ctx,
                                              wire::ClientMessage message, SessionEditOrder::Turn turn,
                                              RequestTicket ticket) {
    if (turn.before) co_await turn.before->async_receive(asio::as_tuple(asio::use_awaitable));
    turn.before.reset();
    co_await serve_and_reply(std::move(state), std::move(ctx), std::move(message), std::move(ticket));
    turn.mine.reset();
}

}  // namespace

SessionEditOrder::Turn SessionEditOrder::take(const asio::any_io_executor& executor, const Uuid& session) {
    // Edits answered already leave nothing to wait for.
    std::erase_if(last_, [](const auto& e) { return e.second.expired(); });
    Turn turn;
    auto done = std::make_shared<Done>(executor, 1);
    auto& last = last_[session];
    turn.before = last.lock();
    last = done;
    turn.mine = std::make_unique<LetNextGo>(std::move(done));
    return turn;
}

void serve_in_turn(TaskScope& tasks, const asio::any_io_executor& executor, std::shared_ptr<DaemonState> state,
                   ConnectionContext ctx, wire::ClientMessage message, SessionEditOrder::Turn turn,
                   RequestTicket ticket) {
    auto task = serve_and_reply_in_turn(std::move(state), std::move(ctx), std::move(message), std::move(turn),
                                        std::move(ticket));
    tasks.spawn(executor, std::move(task), TaskScope::Work::request);
}

asio::awaitable<Replies> serve_request(std::shared_ptr<DaemonState> state, ConnectionContext context,
                                       wire::ClientMessage request) {
    auto served = std::make_shared<Served>(Served{std::move(context), std::move(request)});
    const std::shared_ptr<ConnectionContext> ctx(served, &served->ctx);
    const std::shared_ptr<wire::ClientMessage> shared_message(served, &served->message);
    const wire::ClientMessage& message = served->message;
    std::optional<AnswerTurn> turn;
    if (wire::client_message_builds_large(message.kind()) && ctx->memory && !ctx->answer_room) {
        const auto& daemon_turns = client_endpoint(*state).large_builds;
        // Room for all the answer is known to need is waited for before the turn: a turn held while
        // its room was awaited kept every other connection's answers waiting behind it.
        auto taking = take_answer_turn(ctx->memory, ctx->large_builds,
                                       daemon_turns ? daemon_turns->of(ctx->session_scope.has_value()) : nullptr,
                                       std::max(kAnswerRoom, expected_answer_bytes(message)), ctx->request_bytes);
        turn = co_await std::move(taking);
        if (!turn) {
            log::warn(log_target::server, "no room for a large answer: refused",
                      {{"request", std::string(message.kind_name())}, {"connection_id", ctx->connection_id}});
            co_return Replies{wire::client_message_error(message, std::nullopt, std::string(kNoAnswerRoom))};
        }
        ctx->answer_room = &turn->room;
    } else if (ctx->writer_load) {
        // Made only once the answers made before have mostly left: a client that pipelines
        // requests and reads nothing is then held at its socket, where the requests in flight
        // stop its reads, instead of answers to all of them piling up here.
        co_await room_for_answers(ctx->writer_load);
    }
    // The room is the request's while it is served; the answer is counted where it waits next.
    struct Clear {
        ConnectionContext& ctx;
        bool set;
        ~Clear() {
            if (set) ctx.answer_room = nullptr;
        }
    } clear{*ctx, turn.has_value()};
    auto routed = rpc::route_request(Call{std::move(state), ctx, shared_message});
    Replies replies = co_await std::move(routed);
    check_declared_replies(message, replies);
    co_return replies;
}

void check_declared_replies(const wire::ClientMessage& request, const Replies& replies) {
    for (const auto& reply : replies)
        if (!wire::client_message_answers_with(request.kind(), reply.kind()))
            log::error(log_target::server, std::string(kUndeclaredReply),
                       {{"request", std::string(request.kind_name())}, {"reply", std::string(reply.kind_name())}});
}

void serve_in_task(TaskScope& tasks, const asio::any_io_executor& executor, std::shared_ptr<DaemonState> state,
                   ConnectionContext ctx, wire::ClientMessage message, RequestTicket ticket) {
    auto task = serve_and_reply(std::move(state), std::move(ctx), std::move(message), std::move(ticket));
    tasks.spawn(executor, std::move(task), TaskScope::Work::request);
}

asio::awaitable<void> handle_client_message(std::shared_ptr<DaemonState> state, Lasting<ConnectionContext> ctx,
                                            wire::ClientMessage message) {
    if (ctx->adoption_mode && !rpc::admitted_in_adoption_mode(message.kind())) {
        deliver_reply(*ctx, error_message("adoption mode: this operation is not permitted"));
        co_return;
    }
    if (log::enabled(log::Level::debug, log_target::server))
        log::debug(log_target::server, "ws: handling client message",
                   {{"message", std::string(wire::message_debug_label(wire::debug_text(message)))}});

    // The table's handlers answer their own failures.
    auto replies = co_await frame(state, ctx, std::move(message));
    deliver_replies(*ctx, replies);
}

}  // namespace velk::rpc
