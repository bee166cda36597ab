// A client connection as the registered pushes see it.
#include "daemon/rpc/connection_internal.hpp"
#include "daemon/rpc/shared_encoding.hpp"

namespace velk::rpc {

SendStatus ClientConnection::send(const wire::ServerMessage& message) { return send_server_message(outbound, message); }

SendStatus ClientConnection::send_shared(const std::shared_ptr<const void>& key,
                                         const std::function<wire::ServerMessage()>& build) {
    std::shared_ptr<const std::string> text;
    try {
        text = shared_event_text(key, build);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return outbound.send_ws_text(std::move(text));
}

}  // namespace velk::rpc
