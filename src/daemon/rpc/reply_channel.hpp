#pragma once
// Replies a handler sends on its connection apart from its answer: while it works (the chunks of
// a download) or after it returned (the acknowledgements of an update it started). A channel is
// typed as the answer is: it carries the replies P..., each of which the kind it is made for
// must declare, or the handler does not compile.

#include <concepts>
#include <string>
#include <utility>

#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "util/awaitable.hpp"
#include "util/error.hpp"
#include "wire/answer.hpp"

namespace velk::rpc {

// Whether Q is one of P....
template <typename Q, typename... P>
concept OneOf = (std::same_as<Q, P> || ...);

template <typename... P>
class ReplyChannel {
public:
    // The channel of the request `request`, of kind K. A request of another kind is a fault of
    // its handler, which throws at its first request (and so in every test that reaches it).
    template <wire::ClientMessageKind K>
    static ReplyChannel of(const Request& request) {
        static_assert((wire::DeclaredReply<K, P> && ...), "a reply channel carries replies its kind declares");
        if (request.message->kind() != K)
            throw Error("a reply channel of " + std::string(wire::client_message_name(K)) + " made for " +
                        std::string(request.message->kind_name()));
        return ReplyChannel(*request.connection);
    }

    // At once, on the connection's outbound queue; the failure when it cannot be.
    template <OneOf<P...> Q>
    SendStatus send(const Q& reply) const {
        return send_server_message(outbound_, wire::ServerMessage(reply));
    }
    // A reply of kind Q already encoded (`text`: its JSON), at once; `room`: what it was made in.
    template <OneOf<P...> Q>
    SendStatus send_encoded(std::string text, MemoryHold room = {}) const {
        return outbound_.send_ws_text(std::move(text), std::move(room));
    }
    // On the reply queue, in order with the connection's replies.
    template <OneOf<P...> Q>
    PushStatus try_push(Q reply) const {
        wire::ServerMessage message(std::move(reply));
        return reply_.try_push(message);
    }
    // The same, waiting for room; false once the connection has gone.
    template <OneOf<P...> Q>
    boost::asio::awaitable<bool> push(Q reply) const {
        wire::ServerMessage message(std::move(reply));
        co_return co_await reply_.push(std::move(message));
    }

    const std::string& connection_id() const { return connection_id_; }

private:
    explicit ReplyChannel(const ConnectionContext& connection)
        : outbound_(connection.outbound), reply_(connection.reply), connection_id_(connection.connection_id) {}

    OutboundSender outbound_;
    ReplySender reply_;
    std::string connection_id_;
};

}  // namespace velk::rpc
