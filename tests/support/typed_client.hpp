#pragma once
// The end-to-end tests' client that speaks the protocol through its codec: a request is a
// ClientMessage encoded by the generated codec, and every text frame the daemon sends is decoded
// strictly: a frame the codec cannot decode, whose kind it does not know, or that does not encode
// back to the very text received (a member or value it dropped) fails the test. Waits are by
// message kind and a predicate over the decoded message.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/test_support.hpp"
#include "support/ws_test_client.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::test {

// The message `text` holds, or nothing, with a test failure saying why it is not one the codec
// reads exactly.
std::optional<wire::ServerMessage> decode_strictly(const std::string& text);

class TypedClient {
public:
    // Connects to the daemon on loopback `port` and authenticates.
    explicit TypedClient(int port, const std::string& token = kTestToken, const std::string& client_name = "test");
    // Every frame still queued is decoded as well, so none escapes the check.
    ~TypedClient();
    TypedClient(const TypedClient&) = delete;
    TypedClient& operator=(const TypedClient&) = delete;

    void send(const wire::ClientMessage& message);

    // The first queued message of `kind` for which `match` holds (taken out of the queue),
    // waiting up to `deadline`; the frames it passes stay queued.
    std::optional<wire::ServerMessage> next(wire::ServerMessage::Kind kind,
                                            const std::function<bool(const wire::ServerMessage&)>& match = {},
                                            std::chrono::milliseconds deadline = std::chrono::seconds(30));

    // The first queued message, of any kind, for which `match` holds: a reply, say, or an error
    // that came in its place.
    std::optional<wire::ServerMessage> next_matching(const std::function<bool(const wire::ServerMessage&)>& match,
                                                     std::chrono::milliseconds deadline = std::chrono::seconds(30));

    // The same for one message type, whose payload is returned.
    template <typename T>
    std::optional<T> next(const std::function<bool(const T&)>& match = {},
                          std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        auto found = next(
            T::kind_v, [&](const wire::ServerMessage& m) { return !match || match(*m.template get_if<T>()); }, deadline);
        if (!found) return std::nullopt;
        return std::move(*found->template get_if<T>());
    }

    // How many messages of `kind` are queued (left in place).
    std::size_t count(wire::ServerMessage::Kind kind);

    // The frames themselves, for tests about bytes on the wire.
    WsTestClient& frames() { return ws_; }

private:
    WsTestClient ws_;
};

}  // namespace velk::test
