// The connection's three lanes: each serves its requests one at a time, in arrival order.
#include "daemon/rpc/answer_request.hpp"
#include "daemon/rpc/connection_internal.hpp"
#include "daemon/rpc/daemon_state.hpp"
#include "daemon/rpc/dispatch.hpp"
#include "daemon/rpc/message_codec.hpp"

namespace velk::rpc {

namespace asio = boost::asio;

namespace {

using Work = TaskScope::Work;

// Pushes the replies in order and stops at the first one the queue refuses, dropping the rest.
// False tells the lane that its replies are no longer taken, so it ends; no replies at all counts
// as delivered.
asio::awaitable<bool> deliver(ReplySender reply, QueuedReplies replies) {
    for (auto& m : replies)
        if (!co_await reply.push(std::move(m))) co_return false;
    co_return true;
}

// Each lane gets a context of its own, because the loops below write the request in hand into it
// (request_bytes, request_hold) and would overwrite one another in a shared one. Adoption mode
// starts false here, and the request lane sets it afterwards.
ConnectionContext lane_context(const LaneStart& start) {
    ConnectionContext ctx{start.connection_id, start.client_name, false, {}, start.reply};
    ctx.session_scope = start.session_scope;
    ctx.memory = start.memory;
    ctx.large_builds = start.large_builds;
    return ctx;
}

// Each lane serves its messages in arrival order, until the connection has ended: the message in
// hand is finished, the ones still queued are dropped unserved.
asio::awaitable<void> io_lane(std::shared_ptr<DaemonState> state, ConnectionContext ctx,
                              QueueReceiver<QueuedRequest> rx, std::shared_ptr<std::atomic<std::uint64_t>> load,
                              TaskScope::Closed ended) {
    std::optional<QueuedRequest> m;
    // The end is checked after the pop: a request that was waiting when the connection ended is
    // taken out but not served. An empty pop ends the lane too.
    while ((m = co_await rx.pop()) && !ended()) {
        ctx.request_bytes = m->ticket.message_bytes();
        // request_hold points into the ticket inside m, so m has to outlive the answering; only
        // the message is moved out of it.
        ctx.request_hold = &m->ticket.message_hold();
        auto answering = answer_request(state, ctx, std::move(m->message));
        auto replies = co_await std::move(answering);
        const bool delivered = co_await deliver(ctx.reply, std::move(replies));
        m.reset();  // answered: its ticket goes
        // Counted down before the delivery result is looked at, so a request whose replies were
        // refused still leaves the load.
        load->fetch_sub(1);
        if (!delivered) co_return;
    }
}

asio::awaitable<void> stream_lane(std::shared_ptr<DaemonState> state, ConnectionContext ctx,
                                  QueueReceiver<QueuedRequest> rx, TaskScope::Closed ended) {
    std::optional<QueuedRequest> m;
    while ((m = co_await rx.pop()) && !ended()) {
        ctx.request_bytes = m->ticket.message_bytes();
        ctx.request_hold = &m->ticket.message_hold();
        auto answering = answer_request(state, ctx, std::move(m->message));
        auto replies = co_await std::move(answering);
        // Unlike in io_lane, the ticket goes before the replies are pushed, so a full reply queue
        // does not keep it held.
        m.reset();
        if (!co_await deliver(ctx.reply, std::move(replies))) co_return;
    }
}

asio::awaitable<void> request_lane(std::shared_ptr<DaemonState> state, ConnectionContext ctx,
                                   QueueReceiver<QueuedRequest> rx, TaskScope::Closed ended) {
    // ctx keeps a plain pointer to this map, which therefore lives in the coroutine's frame for as
    // long as requests are handled.
    ProjectWatches watches;  // the lane's own
    ctx.project_watches = &watches;
    std::optional<QueuedRequest> m;
    while ((m = co_await rx.pop()) && !ended()) {
        // The failure's text is kept outside the try, so that the ticket is let go first and the
        // error sent after. A request that throws does not end the lane: the next one is served.
        std::optional<std::string> failure;
        ctx.request_bytes = m->ticket.message_bytes();
        ctx.request_hold = &m->ticket.message_hold();
        try {
            co_await handle_client_message(state, ctx, std::move(m->message));
        } catch (const Error& e) {
            failure = e.message();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        m.reset();
        // A true result from send ends the loop, and the watches are still stopped below.
        if (failure && ctx.send(error_message(*failure))) break;
    }
    // Reached however the loop ended. A watch may have either hook unset, so both are tested
    // before they are called.
    for (auto& [_, w] : watches) {
        if (w.watcher.abort) w.watcher.abort();
        if (w.unwatch_remote) w.unwatch_remote();
    }
}

}  // namespace

void start_io_lane(const LaneStart& start, QueueReceiver<QueuedRequest> rx,
                   std::shared_ptr<std::atomic<std::uint64_t>> load) {
    // Input, resize and claim run on the input runtime, apart from the requests.
    const auto& state = start.state;
    // Without an input runtime the lane shares the main executor with the other two.
    asio::any_io_executor ex = state->io_runtime ? asio::any_io_executor(state->io_runtime->executor()) : start.main;
    // The lane's coroutine does not start until it is spawned, and by then it owns its state,
    // context and receiver, so nothing in it refers back to `start`.
    auto lane = io_lane(state, lane_context(start), std::move(rx), std::move(load), start.tasks.closed_flag());
    start.tasks.spawn(std::move(ex), std::move(lane), Work::request);
}

void start_stream_lane(const LaneStart& start, QueueReceiver<QueuedRequest> rx,
                       std::shared_ptr<ConnectionSessionState> session_state, OutputSender output) {
    // Of the three lanes only this one is given the session streams and the output sender; both
    // must be in the context before it is moved into the lane.
    auto ctx = lane_context(start);
    ctx.streams = std::move(session_state);
    ctx.output = std::move(output);
    auto lane = stream_lane(start.state, std::move(ctx), std::move(rx), start.tasks.closed_flag());
    start.tasks.spawn(start.main, std::move(lane), Work::request);
}

void start_request_lane(const LaneStart& start, QueueReceiver<QueuedRequest> rx, OutboundSender outbound,
                        bool adoption_mode) {
    auto ctx = lane_context(start);
    ctx.adoption_mode = adoption_mode;
    ctx.outbound = std::move(outbound);
    auto lane = request_lane(start.state, std::move(ctx), std::move(rx), start.tasks.closed_flag());
    start.tasks.spawn(start.main, std::move(lane), Work::request);
}

}  // namespace velk::rpc
