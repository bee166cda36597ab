#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "wire/json/error.hpp"

namespace velk::rpc {

std::string encode_output_frame(const Uuid& session_id, std::uint64_t seq, std::string_view data) {
    std::string frame;
    frame.reserve(25 + data.size());
    frame.push_back(static_cast<char>(kOutputFrameType));
    frame.append(reinterpret_cast<const char*>(session_id.bytes.data()), session_id.bytes.size());
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((seq >> shift) & 0xFF));
    frame.append(data);
    return frame;
}

SendStatus send_server_message(const OutboundSender& outbound, const wire::ServerMessage& message) {
    if (const auto* out = message.get_if<wire::server_message::Output>()) {
        std::string_view bytes = out->data;
        auto frame = net::WsMessage::binary(encode_output_frame(out->session_id, out->seq, bytes));
        if (auto err = outbound.queue_ws_message(std::move(frame))) return "websocket send error: " + *err;
        return std::nullopt;
    }
    std::string text;
    try {
        text = encode_server_message(message);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return outbound.send_ws_text(std::move(text));
}

SendStatus ConnectionContext::send(const wire::ServerMessage& message) const {
    return send_server_message(outbound, message);
}

}  // namespace velk::rpc
