#pragma once
// The request dispatcher: serves one ClientMessage of a connection through the handler table,
// whichever lane of the connection runs it. Adoption-mode connections may only authenticate and
// set up a cluster.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <string_view>
#include <unordered_map>

#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/replies.hpp"
#include "daemon/rpc/requests_in_flight.hpp"
#include "util/awaitable.hpp"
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
boost::asio::awaitable<void> handle_client_message(std::shared_ptr<DaemonState> state, Lasting<ConnectionContext> ctx,
                                                   wire::ClientMessage message);

// The handler of the request's kind, run for `ctx`; a kind no domain serves is answered "not
// available". The input and stream lanes call it for their requests. Its replies are checked
// against those its kind declares.
boost::asio::awaitable<Replies> serve_request(std::shared_ptr<DaemonState> state, ConnectionContext ctx,
                                              wire::ClientMessage message);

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

// Where each of a connection's record edits stands among the edits of the same session it sent
// before: taken in the order they were sent, from the connection's loop alone.
class SessionEditOrder {
public:
    using Done = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    // Tells the next edit to go when it is dropped: once its edit is answered, or never served.
    struct LetNextGo {
        std::shared_ptr<Done> done;
        explicit LetNextGo(std::shared_ptr<Done> d) : done(std::move(d)) {}
        LetNextGo(const LetNextGo&) = delete;
        LetNextGo& operator=(const LetNextGo&) = delete;
        ~LetNextGo() { done->try_send(boost::system::error_code{}); }
    };
    struct Turn {
        std::shared_ptr<Done> before;  // told when the edit sent before this one has been answered
        std::unique_ptr<LetNextGo> mine;
    };
    Turn take(const boost::asio::any_io_executor& executor, const Uuid& session);

private:
    std::unordered_map<Uuid, std::weak_ptr<Done>> last_;
};

// As serve_in_task, the request served once the one before it in `turn` was answered, and the
// next one let go once its replies are queued (or it ended without any).
void serve_in_turn(TaskScope& tasks, const boost::asio::any_io_executor& executor, std::shared_ptr<DaemonState> state,
                   ConnectionContext ctx, wire::ClientMessage message, SessionEditOrder::Turn turn,
                   RequestTicket ticket);

}  // namespace velk::rpc
