// The connection's three lanes: each serves its requests one at a time, in arrival order.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "daemon/core/awaitable_operators.hpp"
#include "daemon/rpc/daemon_state.hpp"
#include "daemon/rpc/connection_internal.hpp"
#include "daemon/rpc/dispatch.hpp"
#include "daemon/rpc/message_codec.hpp"

namespace velk::rpc {

namespace asio = boost::asio;

namespace {

// Runs `lane` in order: on `executor` itself where one thread runs it, else on a strand of its
// own. A lane ends once the connection has dropped its queue's sender: the message in hand is
// finished, the ones still queued are dropped unserved.
std::function<void()> spawn_lane(asio::any_io_executor executor, asio::awaitable<void> lane,
                                 std::shared_ptr<std::atomic<bool>> stopped) {
    auto in_order = awaitable_group::runs_in_order(executor) ? executor : asio::make_strand(executor);
    asio::co_spawn(std::move(in_order), std::move(lane), asio::detached);
    return [stopped] { stopped->store(true); };
}

asio::awaitable<bool> deliver(const ReplySender& reply, Replies replies) {
    for (auto& m : replies)
        if (!co_await reply.push(std::move(m))) co_return false;
    co_return true;
}

asio::awaitable<void> io_lane(std::shared_ptr<DaemonState> state, std::string id, std::optional<std::string> name,
                              QueueReceiver<wire::ClientMessage> rx, ReplySender reply,
                              std::shared_ptr<std::atomic<std::uint64_t>> load,
                              std::shared_ptr<std::atomic<bool>> stopped, std::optional<SessionScope> scope) {
    ConnectionContext ctx{std::move(id), std::move(name), false, {}, reply};
    ctx.session_scope = std::move(scope);
    std::optional<wire::ClientMessage> m;
    while ((m = co_await rx.pop()) && !*stopped) {
        Replies replies = co_await serve_request(state, ctx, *m);
        const bool delivered = co_await deliver(reply, std::move(replies));
        load->fetch_sub(1);
        if (!delivered) co_return;
    }
}

asio::awaitable<void> stream_lane(std::shared_ptr<DaemonState> state, std::string id, std::optional<std::string> name,
                                  QueueReceiver<wire::ClientMessage> rx, ReplySender reply,
                                  std::shared_ptr<ConnectionSessionState> ss, OutputSender output,
                                  std::shared_ptr<std::atomic<bool>> stopped, std::optional<SessionScope> scope) {
    ConnectionContext ctx{std::move(id), std::move(name), false, {}, reply};
    ctx.session_scope = std::move(scope);
    ctx.streams = std::move(ss);
    ctx.output = std::move(output);
    std::optional<wire::ClientMessage> m;
    while ((m = co_await rx.pop()) && !*stopped) {
        Replies replies = co_await serve_request(state, ctx, *m);
        if (!co_await deliver(reply, std::move(replies))) co_return;
    }
}

asio::awaitable<void> request_lane(std::shared_ptr<DaemonState> state, std::string id, std::optional<std::string> name,
                                   QueueReceiver<wire::ClientMessage> rx, OutboundSender outbound, ReplySender reply,
                                   bool adoption_mode, std::shared_ptr<std::atomic<bool>> stopped,
                                   std::optional<SessionScope> scope) {
    ProjectWatches watches;  // the lane's own
    ConnectionContext ctx{id, name, adoption_mode, outbound, reply, &watches};
    ctx.session_scope = std::move(scope);
    std::optional<wire::ClientMessage> m;
    while ((m = co_await rx.pop()) && !*stopped) {
        std::optional<std::string> failure;
        try {
            co_await handle_client_message(state, ctx, std::move(*m));
        } catch (const Error& e) {
            failure = e.message();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure && ctx.send(error_message(*failure))) break;
    }
    for (auto& [_, w] : watches) {
        if (w.watcher.abort) w.watcher.abort();
        if (w.unwatch_remote) w.unwatch_remote();
    }
}

}  // namespace

std::function<void()> start_io_lane(asio::any_io_executor main, std::shared_ptr<DaemonState> state,
                                    std::string connection_id, std::optional<std::string> client_name,
                                    QueueReceiver<wire::ClientMessage> rx, ReplySender reply,
                                    std::shared_ptr<std::atomic<std::uint64_t>> load, std::optional<SessionScope> scope) {
    // Input, resize and claim run on the input runtime, apart from the requests.
    asio::any_io_executor ex = state->io_runtime ? asio::any_io_executor(state->io_runtime->executor()) : main;
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    return spawn_lane(ex,
                      io_lane(state, std::move(connection_id), std::move(client_name), std::move(rx), std::move(reply),
                              std::move(load), stopped, std::move(scope)),
                      stopped);
}

std::function<void()> start_stream_lane(asio::any_io_executor main, std::shared_ptr<DaemonState> state,
                                        std::string connection_id, std::optional<std::string> client_name,
                                        QueueReceiver<wire::ClientMessage> rx, ReplySender reply,
                                        std::shared_ptr<ConnectionSessionState> session_state, OutputSender output,
                                        std::optional<SessionScope> scope) {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    return spawn_lane(main,
                      stream_lane(state, std::move(connection_id), std::move(client_name), std::move(rx),
                                  std::move(reply), std::move(session_state), std::move(output), stopped,
                                  std::move(scope)),
                      stopped);
}

std::function<void()> start_request_lane(asio::any_io_executor main, std::shared_ptr<DaemonState> state,
                                         std::string connection_id, std::optional<std::string> client_name,
                                         QueueReceiver<wire::ClientMessage> rx, OutboundSender outbound,
                                         ReplySender reply, bool adoption_mode, std::optional<SessionScope> scope) {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    return spawn_lane(main,
                      request_lane(state, std::move(connection_id), std::move(client_name), std::move(rx),
                                   std::move(outbound), std::move(reply), adoption_mode, stopped, std::move(scope)),
                      stopped);
}

}  // namespace velk::rpc
