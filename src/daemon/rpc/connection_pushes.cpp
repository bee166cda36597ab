// A client connection as the registered pushes see it: what they send is a pushed event, which
// the writer may shed for a client far behind before it sheds any reply.
#include "daemon/rpc/connection_internal.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/shared_encoding.hpp"

namespace velk::rpc {

SendStatus ClientConnection::send(const wire::ServerMessage& message) {
    if (message.kind() == wire::ServerMessage::Kind::Output) return send_server_message(outbound, message);
    std::string text;
    try {
        text = encode_server_message(message);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return outbound.push_ws_text(net::WsMessage::text(std::move(text)));
}

SendStatus ClientConnection::send_shared(const std::shared_ptr<const void>& key,
                                         const std::function<wire::ServerMessage()>& build) {
    std::shared_ptr<const std::string> text;
    try {
        text = shared_event_text(key, build);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return outbound.push_ws_text(net::WsMessage::text(std::move(text)));
}

}  // namespace velk::rpc
