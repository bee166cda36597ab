#include "daemon/server/message_codec.hpp"

#include "wire/detail/client_message.hpp"
#include "wire/detail/server_message.hpp"
#include "wire/json/reader.hpp"
#include "wire/runtime/codec.hpp"
#include "wire/runtime/tagged.hpp"

namespace velk::server {

namespace {

template <typename Msg, typename FromPayload>
Msg read_top_level(json::Reader& r, const wire::codec::TagSet& tags, FromPayload from_payload) {
    auto buffered = wire::codec::read_internal(r, tags);
    try {
        return from_payload(buffered.kind, buffered.payload());
    } catch (const json::DecodeError& e) {
        if (e.positioned()) throw;
        r.rethrow_positioned(e);
    }
}

}  // namespace

wire::ClientMessage decode_client_message(std::string_view text) {
    json::Reader r(text);
    auto msg = read_top_level<wire::ClientMessage>(r, wire::client_message_tags, wire::client_message_from_payload);
    r.end();
    return msg;
}

wire::ServerMessage decode_server_message(std::string_view text) {
    json::Reader r(text);
    auto msg = read_top_level<wire::ServerMessage>(r, wire::server_message_tags, wire::server_message_from_payload);
    r.end();
    return msg;
}

std::vector<wire::ServerMessage> decode_server_message_list(std::string_view text) {
    json::Value v = json::parse(text);
    if (v.kind() != json::Kind::Array) wire::codec::invalid_type(v, "a sequence");
    std::vector<wire::ServerMessage> out;
    for (const auto& element : v.as_array()) {
        wire::ServerMessage m;
        wire::read(element, m);
        out.push_back(std::move(m));
    }
    return out;
}

std::string encode_server_message(const wire::ServerMessage& message) {
    std::string out;
    wire::write(out, message);
    return out;
}

std::string encode_client_message(const wire::ClientMessage& message) {
    std::string out;
    wire::write(out, message);
    return out;
}

wire::ServerMessage error_message(std::string text) {
    wire::server_message::Error e;
    e.message = std::move(text);
    return wire::ServerMessage(std::move(e));
}

}  // namespace velk::server
