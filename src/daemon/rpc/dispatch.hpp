#pragma once
// The request dispatcher: serves one ClientMessage of a connection through the handler table,
// whichever lane of the connection runs it. Adoption-mode connections may only authenticate and
// set up a cluster.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/replies.hpp"
#include "daemon/rpc/requests_in_flight.hpp"
#include "wire/client_message.hpp"

namespace velk {
class TaskScope;
}

namespace velk::rpc {

struct DaemonState;

// The request lane's call, and the connection's own for its inline requests: the adoption gate,
// the requests the frame answers itself, then the handler; the replies go to `ctx` in order.
// Throws velk::Error when a reply cannot be sent; the caller answers with Error carrying its
// outer message. Handler failures are replies and never make the call fail.
boost::asio::awaitable<void> handle_client_message(std::shared_ptr<DaemonState> state, ConnectionContext& ctx,
                                                   wire::ClientMessage message);

// The handler of the request's kind, run for `ctx`; a kind no domain serves is answered "not
// available". The input and stream lanes call it for their requests. Its replies are checked
// against those its kind declares.
boost::asio::awaitable<Replies> serve_request(std::shared_ptr<DaemonState> state, ConnectionContext& ctx,
                                              const wire::ClientMessage& message);

// A reply that its request's kind does not declare (replies= and error= in client_message.wire)
// is a fault of its handler or of the schema: it is logged as an error with these words, and the
// suite fails on them.
inline constexpr std::string_view kUndeclaredReply = "reply not declared for its request";
void check_declared_replies(const wire::ClientMessage& request, const Replies& replies);

// Serves the request in a task of its own among the connection's `tasks` (off-loop and
// session-creation requests), let finish when the connection ends: its replies go to `ctx.reply`
// as they are ready, in completion order with the connection's other tasks.
// `ticket` is held until the replies are queued.
void serve_in_task(TaskScope& tasks, const boost::asio::any_io_executor& executor, std::shared_ptr<DaemonState> state,
                   ConnectionContext ctx, wire::ClientMessage message, RequestTicket ticket = {});

}  // namespace velk::rpc
