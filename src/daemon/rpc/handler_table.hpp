#pragma once
// One entry per ClientMessage kind: the coroutine that serves it on this node. Each domain fills
// its own entries from its module; a kind nobody registered is answered "not available".
#include <boost/asio/awaitable.hpp>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "daemon/rpc/replies.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk {
struct DaemonState;
}
namespace velk::server {
struct ConnectionContext;
}

namespace velk::rpc {

// What a handler is given: the daemon, the asking connection and its decoded request. Both
// references outlive the handler's coroutine.
struct Request {
    std::shared_ptr<DaemonState> state;
    server::ConnectionContext& connection;
    const wire::ClientMessage& message;

    template <typename T>
    const T& as() const { return *message.get_if<T>(); }
};

using Handler = std::function<boost::asio::awaitable<Replies>(Request)>;

class HandlerTable {
public:
    using Kind = wire::ClientMessage::Kind;

    // Registers the handler of one kind; registering a kind twice is a programming error and throws.
    // What the handler throws reaches the client as one Error with its outermost message, so
    // handlers throw rather than build that reply; a cancelled operation stays a cancellation.
    void add(Kind kind, Handler handler);
    // The same handler for several kinds (a family served by one function).
    void add(std::initializer_list<Kind> kinds, const Handler& handler);
    // Null when no domain serves the kind.
    const Handler* find(Kind kind) const;

private:
    std::array<Handler, static_cast<std::size_t>(Kind::Unknown) + 1> handlers_{};
};

}  // namespace velk::rpc
