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

// One request on its way: what the router reads and hands on. It shares all it carries, so a
// coroutine that takes it by value holds what it reads, however long it waits.
struct Call {
    std::shared_ptr<DaemonState> state;
    std::shared_ptr<ConnectionContext> ctx;
    // The handler that serves it may take what the message carries (Request::take).
    std::shared_ptr<wire::ClientMessage> message;

    const HandlerTable& table() const;
    ClusterLink& cluster() const;
};

// Serves the call's message for its connection: a client's request goes where its route says; a
// request a peer forwarded (`ctx->forwarded`) is served here.
boost::asio::awaitable<Replies> route_request(Call call);

// The local handler of the call's kind, for the call's message; "not available" when no domain
// serves it.
boost::asio::awaitable<Replies> serve_here(Call call, std::optional<OutputFrom> output_from = std::nullopt);
// The same call with another message (a copy of its own, changed).
Call with_message(Call call, wire::ClientMessage message);

// `forwarding` (the call's request on its way to another node) inside the hooks the kind's
// entry adds around a forward.
boost::asio::awaitable<Replies> with_forward_hooks(Call call, boost::asio::awaitable<Replies> forwarding);

// The session policies (session_routes.cpp).
boost::asio::awaitable<Replies> route_session_request(Call call);

}  // namespace velk::rpc
