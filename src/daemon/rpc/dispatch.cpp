/*
 * Takes a client request from a connection's lane to its handler and its replies back to the
 * connection. handle_client_message runs the adoption gate and the frame's own answers, then
 * queues the replies directly; serve_in_task and serve_in_turn spawn a task that pushes them
 * through the context's reply path. Edits of one session are chained by SessionEditOrder, each
 * waiting for a signal from the one before. serve_request is the step that routes to the handler
 * and checks the reply kinds.
 */
#include "daemon/rpc/dispatch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/rpc/answer_request.hpp"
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

// The lane requests that also come through the request lane: a new session and the input
// requests are served there as on their own lanes; every other lane request never comes this way.
bool served_from_request_lane(K kind) {
    switch (rpc::lane_of(kind)) {
        case rpc::Lane::request:
        case rpc::Lane::connection:
        case rpc::Lane::own_task: return true;
        // ClaimSession is the one input request refused here; answered_here then logs it as a
        // routing error and it gets no reply.
        case rpc::Lane::input: return kind != K::ClaimSession;
        case rpc::Lane::stream:
        case rpc::Lane::offloop: return false;
    }
    return false;
}

// The answer of the kinds no module serves (no_handler), which the connection answers itself;
// nothing for a kind a handler answers. Unknown kinds get no answer: the connection that read one
// has logged it with its type.
std::optional<Replies> answered_here(const wire::ClientMessage& message) {
    const auto kind = message.kind();
    if (kind == K::Auth) return Replies{error_message("already authenticated")};
    if (kind == K::Keepalive) return Replies{wire::ServerMessage(wire::ServerMessage::Kind::KeepaliveAck)};
    // An empty list still counts as answered, so the caller stops; nullopt is what sends a request
    // on to its handler.
    if (kind == K::Unknown) return Replies{};
    if (wire::client_message_route(kind).forwarding == wire::Forwarding::only)
        return Replies{error_message("task move steps are internal daemon requests")};
    if (!served_from_request_lane(kind)) {
        log::error(log_target::server, "off-loop client message reached handle_client_message - routing bug",
                   {{"message", message.kind_name()}});
        return Replies{};
    }
    return std::nullopt;
}

// Pushes the replies one by one and gives up at the first push that fails, dropping the rest.
asio::awaitable<void> serve_and_reply(std::shared_ptr<DaemonState> state, ConnectionContext ctx,
                                      wire::ClientMessage message, RequestTicket ticket) {
    ctx.request_bytes = ticket.message_bytes();
    // Points into the ticket, which lives in this coroutine's frame and so stays valid until the
    // last reply was pushed.
    ctx.request_hold = &ticket.message_hold();
    auto answering = answer_request(std::move(state), ctx, std::move(message));
    auto replies = co_await std::move(answering);
    for (auto& r : replies)
        if (!co_await ctx.reply.push(std::move(r))) co_return;
}

asio::awaitable<void> serve_and_reply_in_turn(std::shared_ptr<DaemonState> state, ConnectionContext ctx,
                                              wire::ClientMessage message, SessionEditOrder::Turn turn,
                                              RequestTicket ticket) {
    // With as_tuple an error from the wait, such as a cancellation, comes back as a value instead
    // of being thrown, and the request is served all the same.
    if (turn.before) co_await turn.before->async_receive(asio::as_tuple(asio::use_awaitable));
    turn.before.reset();
    co_await serve_and_reply(std::move(state), std::move(ctx), std::move(message), std::move(ticket));
    // Lets the next edit go. If serving throws or the coroutine is destroyed early, the destructor
    // of `turn` does the same, so the chain does not stall.
    turn.mine.reset();
}

}  // namespace

// Links an edit to the latest one of its session. With edits A, B and C sent in a row and none
// answered, A has nothing to wait for, B waits for A's channel and C for B's; an edit of another
// session starts a chain of its own.
SessionEditOrder::Turn SessionEditOrder::take(const asio::any_io_executor& executor, const Uuid& session) {
    // Edits answered already leave nothing to wait for.
    std::erase_if(last_, [](const auto& e) { return e.second.expired(); });
    Turn turn;
    // Room for one signal: an edit answered before its successor begins to wait leaves the signal
    // in the channel, and the later receive finds it.
    auto done = std::make_shared<Done>(executor, 1);
    auto& last = last_[session];
    // The predecessor is locked before the entry is overwritten. The map holds weak pointers, so
    // it does not keep the channel of an answered edit alive.
    turn.before = last.lock();
    last = done;
    turn.mine = std::make_unique<LetNextGo>(std::move(done));
    return turn;
}

void serve_in_turn(TaskScope& tasks, const asio::any_io_executor& executor, std::shared_ptr<DaemonState> state,
                   ConnectionContext ctx, wire::ClientMessage message, SessionEditOrder::Turn turn,
                   RequestTicket ticket) {
    // The turn moves into the coroutine's frame at this call, so a task dropped before it ever ran
    // still releases the next edit.
    auto task = serve_and_reply_in_turn(std::move(state), std::move(ctx), std::move(message), std::move(turn),
                                        std::move(ticket));
    tasks.spawn(executor, std::move(task), TaskScope::Work::request);
}

namespace {

// What a request's call shares with whatever serves it: the request's own copy of its
// connection's context and its message.
struct Served {
    ConnectionContext ctx;
    wire::ClientMessage message;
};

}  // namespace

asio::awaitable<Replies> serve_request(std::shared_ptr<DaemonState> state, ConnectionContext context,
                                       wire::ClientMessage request) {
    // Context and message share one allocation and one ownership: the two pointers below alias it,
    // so either of them keeps both alive for whatever the handler leaves running.
    auto served = std::make_shared<Served>(Served{std::move(context), std::move(request)});
    const std::shared_ptr<ConnectionContext> ctx(served, &served->ctx);
    const std::shared_ptr<wire::ClientMessage> message(served, &served->message);
    auto routed = rpc::route_request(Call{std::move(state), ctx, message});
    Replies replies = co_await std::move(routed);
    check_declared_replies(*message, replies);
    co_return replies;
}

// Logs and nothing more: an undeclared reply is still returned and sent.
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
    // Comes before everything else, so a connection in adoption mode reaches neither the frame's
    // own answers nor a handler with a kind that is not admitted.
    if (ctx->adoption_mode && !rpc::admitted_in_adoption_mode(message.kind())) {
        deliver_reply(*ctx, error_message("adoption mode: this operation is not permitted"));
        co_return;
    }
    if (log::enabled(log::Level::debug, log_target::server))
        log::debug(log_target::server, "ws: handling client message",
                   {{"message", std::string(wire::message_debug_label(wire::debug_text(message)))}});

    // The table's handlers answer their own failures.
    if (auto own = answered_here(message)) {
        deliver_replies(*ctx, *own);
        co_return;
    }
    // The message is moved away here, which is why the debug text and answered_here come earlier
    // and merely read it.
    auto answering = answer_request(std::move(state), *ctx, std::move(message));
    auto replies = co_await std::move(answering);
    // Each reply's room moves into the queue together with its encoded text. The first failure
    // throws, and the replies after it are not queued.
    for (auto& r : replies)
        if (auto failure = ctx->outbound.queue_ws_message(std::move(r.encoded), true, std::move(r.room)))
            throw Error("websocket send error: " + *failure);
}

}  // namespace velk::rpc
