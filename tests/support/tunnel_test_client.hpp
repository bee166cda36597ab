#pragma once
// A blocking client that reaches a daemon through the relay tunnel by its endpoint id, for
// end-to-end tests and benchmarks: the same frames as WsTestClient, carried by a tunnel stream.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/ws_test_client.hpp"
#include "tunnel/tunnel_key.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::test {

class TunnelTestClient : public FrameQueue {
public:
    // Dials `endpoint_id` through the relay at `relay_url` under `key` (a fresh one when none is
    // given); throws with the dial's error.
    TunnelTestClient(const std::string& relay_url, const std::string& endpoint_id,
                     std::string_view alpn = "velk/tunnel/1",
                     std::optional<tunnel::TunnelSecretKey> key = std::nullopt);
    ~TunnelTestClient();
    TunnelTestClient(const TunnelTestClient&) = delete;
    TunnelTestClient& operator=(const TunnelTestClient&) = delete;

    // A request encoded by the codec; and the text frames up to the first message of type T,
    // taken in order and decoded strictly (decode_strictly: a frame it cannot read exactly fails
    // the test), those of other kinds before it passed over.
    void send(const wire::ClientMessage& message);
    using FrameQueue::next;
    template <typename T>
    std::optional<T> next(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        auto found = next_of_kind(T::kind_v, deadline);
        if (!found) return std::nullopt;
        return std::move(*found->template get_if<T>());
    }
    std::optional<wire::ServerMessage> next_of_kind(wire::ServerMessage::Kind kind, std::chrono::milliseconds deadline);
    // Sends auth and returns the auth_result (nothing when none came).
    std::optional<wire::server_message::AuthResult> auth(const std::string& token,
                                                         const std::string& client_name = "tunnel-test");
    // Frames as they are, for a test about the bytes on the wire.
    void send_text(const std::string& json);
    void send_binary(const std::string& bytes);
    // Whether the connection bypasses the relay.
    bool direct() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Opens a shell session in `working_dir` on an authenticated client, types an echo into it and
// waits for its output: traffic both ways through the connection. False when the output never came.
bool shell_echoes_through(TunnelTestClient& client, const std::string& working_dir);

}  // namespace velk::test
