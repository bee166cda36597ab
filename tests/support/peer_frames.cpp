/*
 * Exchanges peer protocol messages over a test WebSocket, with the wire codec on both sides.
 * read_peer passes text frames to decode_peer_strictly until the wanted kind turns up.
 * admitted_peer builds on both directions: it connects, sends a hello and waits for the ack.
 */
#include "support/peer_frames.hpp"

#include <gtest/gtest.h>

#include "support/exact_decode.hpp"
#include "wire/messages.hpp"

namespace velk::test {

namespace pm = wire::peer_message;

std::optional<wire::PeerMessage> decode_peer_strictly(const std::string& text) {
    return decode_exactly(
        text, "peer frame", [](const std::string& t) { return wire::deserialize_peer_message(t); },
        [](const wire::PeerMessage& m) { return wire::serialize_peer_message(m); });
}

void send_peer(WsTestClient& link, const wire::PeerMessage& message) {
    link.send_text(wire::serialize_peer_message(message));
}

std::optional<wire::PeerMessage> read_peer(WsTestClient& link, wire::PeerMessage::Kind kind,
                                           std::chrono::milliseconds deadline) {
    // Fixed once, so unrelated frames cannot stretch the wait: with 30 s given and a frame taken
    // at 12 s, the next read gets 18 s.
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto frame = link.read(left);
        if (frame.kind != WsTestClient::Message::Kind::text && frame.kind != WsTestClient::Message::Kind::binary)
            return std::nullopt;
        if (frame.is_text())
            if (auto message = decode_peer_strictly(frame.data); message && message->kind() == kind) return message;
        // Binary frames land here undecoded, and so do text frames that failed to decode.
        link.skipped.push_back(std::move(frame.data));
    }
}

std::unique_ptr<WsTestClient> admitted_peer(int peer_port, const std::string& cluster_token, const Uuid& id) {
    auto link = std::make_unique<WsTestClient>(peer_port, Scripted{"/peer"});
    send_peer(*link, pm::PeerHello{id, cluster_token, {}});
    auto ack = read_peer<pm::PeerHelloAck>(*link, std::chrono::seconds(20));
    // A refusal is recorded without stopping, so the caller still gets a link that is not null.
    EXPECT_TRUE(ack && ack->success) << (ack ? ack->message.value_or("refused") : "no hello ack");
    return link;
}

}  // namespace velk::test
