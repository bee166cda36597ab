#pragma once
// A peer link of the test's own that speaks the peer protocol through its codec: what it sends is
// encoded by the codec, and each text frame it reads is decoded strictly (a frame the codec
// cannot decode, or that does not encode back to the very text received, fails the test).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/ws_test_client.hpp"
#include "util/uuid.hpp"
#include "wire/peer_message.hpp"

namespace velk::test {

// The peer message `text` holds, or nothing, with a test failure saying why it is not one the
// codec reads exactly.
std::optional<wire::PeerMessage> decode_peer_strictly(const std::string& text);

void send_peer(WsTestClient& link, const wire::PeerMessage& message);

// Reads the link's frames in order up to the first message of `kind`, within `deadline`; those
// read before it are decoded as well and kept in the link's `skipped`. Nothing when none came or
// the link ended.
std::optional<wire::PeerMessage> read_peer(WsTestClient& link, wire::PeerMessage::Kind kind,
                                           std::chrono::milliseconds deadline = std::chrono::seconds(30));
template <typename T>
std::optional<T> read_peer(WsTestClient& link, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    auto found = read_peer(link, T::kind_v, deadline);
    if (!found) return std::nullopt;
    return std::move(*found->template get_if<T>());
}

// A link on a node's peer port admitted as member `id` by a hello with the cluster's token (a
// test failure when the hello is refused). It sends nothing more, and reads only while the test
// waits on it.
std::unique_ptr<WsTestClient> admitted_peer(int peer_port, const std::string& cluster_token, const Uuid& id);

}  // namespace velk::test
