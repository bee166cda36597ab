// A client connection as the registered pushes see it: what they send is a pushed event, which
// the writer may shed for a client far behind before it sheds any reply. A connection of a
// session token is pushed only what its scope may read.
#include "daemon/rpc/connection_internal.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/session_scope.hpp"
#include "daemon/rpc/shared_encoding.hpp"

namespace velk::rpc {

namespace {

SendStatus push_text(const OutboundSender& outbound, const wire::ServerMessage& message) {
    if (message.kind() == wire::ServerMessage::Kind::Output) return send_server_message(outbound, message);
    std::string text;
    try {
        text = encode_server_message(message);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return outbound.push_ws_text(net::WsMessage::text(std::move(text)));
}

}  // namespace

SendStatus ClientConnection::send(const wire::ServerMessage& message) {
    if (!session_scope) return push_text(outbound, message);
    auto readable = scoped_push(message, *session_scope);
    return readable ? push_text(outbound, *readable) : std::nullopt;
}

SendStatus ClientConnection::send_shared(const std::shared_ptr<const void>& key,
                                         const std::function<wire::ServerMessage()>& build) {
    // What a scoped connection is shown differs from what the others are.
    if (session_scope) return send(build());
    std::shared_ptr<const std::string> text;
    try {
        text = shared_event_text(key, build);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return outbound.push_ws_text(net::WsMessage::text(std::move(text)));
}

SendStatus ClientConnection::send_shared_answer(const std::shared_ptr<const void>& key,
                                                const std::function<wire::ServerMessage()>& build) {
    if (session_scope) {
        auto readable = scoped_push(build(), *session_scope);
        return readable ? send_server_message(outbound, *readable) : std::nullopt;
    }
    std::shared_ptr<const std::string> text;
    try {
        text =
            key ? shared_event_text(key, build) : std::make_shared<const std::string>(encode_server_message(build()));
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    if (auto err = outbound.queue_ws_message(net::WsMessage::text(std::move(text))))
        return "websocket send error: " + *err;
    return std::nullopt;
}

}  // namespace velk::rpc
