/*
 * Passes the endpoint's calls straight to the wire library's JSON codec and builds the stock Error
 * answers, where refuse wraps not_available, which in turn wraps error_message.
 */
#include "daemon/rpc/message_codec.hpp"

#include "wire/messages.hpp"

namespace velk::rpc {

wire::ClientMessage decode_client_message(std::string_view text) { return wire::deserialize_client_message(text); }
wire::ClientMessage decode_client_message_in_place(std::string& text) {
    return wire::deserialize_client_message_in_place(text);
}

wire::ServerMessage decode_server_message(std::string_view text) { return wire::deserialize_server_message(text); }

std::vector<wire::ServerMessage> decode_server_message_list(std::string_view text) {
    return wire::deserialize_server_message_list(text);
}

std::string encode_server_message(const wire::ServerMessage& message) {
    return wire::serialize_server_message(message);
}

wire::server_message::Error error_message(std::string text) {
    wire::server_message::Error e;
    e.message = std::move(text);
    return e;
}

wire::server_message::Error not_available(wire::ClientMessage::Kind kind) {
    return error_message(std::string(wire::client_message_name(kind)) + " is not available on this daemon");
}

// The message is taken by value so that it lives in the coroutine's frame; a reference could
// dangle if the caller's message were gone by the time the body runs.
boost::asio::awaitable<Replies> refuse(wire::ClientMessage message) { co_return Replies{not_available(message)}; }

}  // namespace velk::rpc
