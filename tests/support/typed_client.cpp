#include "support/typed_client.hpp"

#include <gtest/gtest.h>

#include "wire/messages.hpp"

namespace velk::test {

std::optional<wire::ServerMessage> decode_strictly(const std::string& text) {
    std::optional<wire::ServerMessage> message;
    try {
        message = wire::deserialize_server_message(text);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the daemon sent a frame the codec cannot decode (" << e.what() << "): " << text;
        return std::nullopt;
    }
    if (message->kind() == wire::ServerMessage::Kind::Unknown) {
        ADD_FAILURE() << "the daemon sent a message of a kind the codec does not know: " << text;
        return std::nullopt;
    }
    if (const auto again = wire::serialize_server_message(*message); again != text) {
        ADD_FAILURE() << "the daemon sent a frame the codec reads differently\n  sent:    " << text
                      << "\n  decoded: " << again;
        return std::nullopt;
    }
    return message;
}

TypedClient::TypedClient(int port, const std::string& token, const std::string& client_name)
    : ws_(port, token, client_name) {}

TypedClient::~TypedClient() {
    for (;;) {
        auto m = ws_.read(std::chrono::milliseconds(0));
        if (m.kind != FrameQueue::Message::Kind::text && m.kind != FrameQueue::Message::Kind::binary) break;
        if (m.is_text()) decode_strictly(m.data);
    }
}

void TypedClient::send(const wire::ClientMessage& message) { ws_.send_text(wire::serialize_client_message(message)); }

std::optional<wire::ServerMessage> TypedClient::next(wire::ServerMessage::Kind kind,
                                                     const std::function<bool(const wire::ServerMessage&)>& match,
                                                     std::chrono::milliseconds deadline) {
    return next_matching([&](const wire::ServerMessage& m) { return m.kind() == kind && (!match || match(m)); }, deadline);
}

std::optional<wire::ServerMessage> TypedClient::next_matching(const std::function<bool(const wire::ServerMessage&)>& match,
                                                              std::chrono::milliseconds deadline) {
    std::optional<wire::ServerMessage> found;
    auto frame = ws_.next(
        [&](const WsFrame& f) {
            if (f.binary) return false;
            auto m = decode_strictly(f.data);
            if (!m || !match(*m)) return false;
            found = std::move(m);
            return true;
        },
        deadline);
    if (!frame) return std::nullopt;
    return found;
}

std::size_t TypedClient::count(wire::ServerMessage::Kind kind) {
    return ws_.count_of_type(std::string(wire::server_message_tag(kind)));
}

}  // namespace velk::test
