#pragma once
// The router, run before any handler: from the request's declared route (the schema's `at=`) it
// finds once where the request is served, sends it there through the one forward function, or
// calls the local handler, which holds only its local half. Each owner policy has one name here.

#include <memory>
#include <optional>

#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/replies.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/client_message.hpp"

namespace velk {
class ClusterLink;
}

namespace velk::rpc {

struct ConnectionContext;
struct DaemonState;

class HandlerTable;

// One request on its way: what the router reads and hands on. The references outlive the call.
struct Call {
    std::shared_ptr<DaemonState> state;
    const HandlerTable& table;
    ClusterLink& cluster;
    rpc::ConnectionContext& ctx;
    const wire::ClientMessage& message;
};

// Serves `message` for `ctx`: a client's request goes where its route says; a request a peer
// forwarded (`ctx.forwarded`) is served here.
boost::asio::awaitable<Replies> route_request(std::shared_ptr<DaemonState> state, Lasting<rpc::ConnectionContext> ctx,
                                              Lasting<const wire::ClientMessage> message);

// The local handler of the call's kind, for `message` (the call's own or a copy of it); "not
// available" when no domain serves it.
boost::asio::awaitable<Replies> serve_here(Lasting<const Call> call, Lasting<const wire::ClientMessage> message,
                                           std::optional<OutputFrom> output_from = std::nullopt);

// `forwarding` (the call's request on its way to another node) inside the hooks the kind's
// entry adds around a forward.
boost::asio::awaitable<Replies> with_forward_hooks(Call call, boost::asio::awaitable<Replies> forwarding);

// The session policies (session_routes.cpp).
boost::asio::awaitable<Replies> route_session_request(Call call);

}  // namespace velk::rpc
