#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "wire/json/error.hpp"

#include <cstring>

namespace velk::rpc {

std::string encode_output_frame(const Uuid& session_id, std::uint64_t seq, std::string_view data) {
    // The header is put together in place and appended at once: a byte at a time, each with its
    // own check of the string's room, was most of a keystroke's echo header.
    char head[25];
    head[0] = static_cast<char>(kOutputFrameType);
    std::memcpy(head + 1, session_id.bytes.data(), 16);
    for (int i = 0; i < 8; ++i) head[17 + i] = static_cast<char>((seq >> (56 - 8 * i)) & 0xFF);
    std::string frame;
    frame.reserve(sizeof head + data.size());
    frame.append(head, sizeof head);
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

QueuedReply encode_reply(const wire::ServerMessage& message) {
    QueuedReply reply;
    if (const auto* out = message.get_if<wire::server_message::Output>()) {
        reply.encoded = net::WsMessage::binary(encode_output_frame(out->session_id, out->seq, out->data));
        return reply;
    }
    if (const auto* h = message.get_if<wire::server_message::SessionHistory>(); h && h->last_seq > 0)
        reply.history = std::pair{h->session_id, h->last_seq};
    reply.encoded = net::WsMessage::text(encode_server_message(message));
    return reply;
}

SendStatus ConnectionContext::send(const wire::ServerMessage& message) const {
    return send_server_message(outbound, message);
}

}  // namespace velk::rpc
