#pragma once
// The end-to-end tests' client that speaks the protocol through its codec: a request is a
// ClientMessage encoded by the generated codec, and every text frame the daemon sends is decoded
// strictly, once, as it is taken from the connection: a frame the codec cannot decode, whose kind
// it does not know, or that does not encode back to the very text received (a member or value it
// dropped) fails the test. Waits are by message kind and a predicate over the decoded message.
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "support/ws_test_client.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::test {

inline const wire::ClientMessage kListSessions{wire::ClientMessage::Kind::ListSessions};

// The message `text` holds, or nothing, with a test failure saying why it is not one the codec
// reads exactly.
std::optional<wire::ServerMessage> decode_strictly(const std::string& text);
// The messages of a JSON array of them (a forwarded request's replies), each decoded strictly
// from its own bytes; a text that is not such an array fails the test.
std::vector<wire::ServerMessage> decode_array_strictly(const std::string& text);

class TypedClient {
public:
    // Connects to the daemon on loopback `port` and authenticates (the auth_result must come;
    // auth_result() holds it). A non-zero `receive_buffer` shrinks the socket's receive buffer;
    // `host` is the loopback address the daemon listens on.
    explicit TypedClient(int port, const std::string& token = kTestToken, const std::string& client_name = "test",
                         int receive_buffer = 0, const std::string& host = "127.0.0.1");
    // Connects as `how` says (over TLS, say) and authenticates.
    TypedClient(int port, const std::string& token, const std::string& client_name, const Unauthenticated& how);
    // Connects and authenticates with `auth` as given.
    TypedClient(int port, const wire::client_message::Auth& auth);
    // Connects and sends nothing: the test authenticates (auth()) or does not. A Scripted one
    // reads from the socket only while a call waits, as a stalled client would.
    TypedClient(int port, Unauthenticated how);
    TypedClient(int port, Scripted how);
    // Every frame still queued is decoded as well, so none escapes the check.
    ~TypedClient();
    TypedClient(const TypedClient&) = delete;
    TypedClient& operator=(const TypedClient&) = delete;

    // Sends `auth` and returns the auth_result that answers it (a test failure when none comes).
    std::optional<wire::server_message::AuthResult> auth(const wire::client_message::Auth& auth);
    const wire::server_message::AuthResult& auth_result() const { return auth_result_; }

    void send(const wire::ClientMessage& message);

    // The first queued message of `kind` for which `match` holds (taken out of the queue),
    // waiting up to `deadline`; the messages it passes stay queued.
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
            T::kind_v, [&](const wire::ServerMessage& m) { return !match || match(*m.template get_if<T>()); },
            deadline);
        if (!found) return std::nullopt;
        return std::move(*found->template get_if<T>());
    }

    // The oldest queued message, of any kind.
    std::optional<wire::ServerMessage> read(std::chrono::milliseconds deadline = std::chrono::seconds(30));
    // Takes messages in order until one of type T; those it takes before are kept in `skipped`.
    template <typename T>
    std::optional<T> read_until(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        auto found = read_until(T::kind_v, deadline);
        if (!found) return std::nullopt;
        return std::move(*found->template get_if<T>());
    }
    std::optional<wire::ServerMessage> read_until(wire::ServerMessage::Kind kind,
                                                  std::chrono::milliseconds deadline = std::chrono::seconds(30));
    std::vector<wire::ServerMessage> skipped;

    // How many messages of `kind` are queued (left in place), counting every one that came.
    std::size_t count(wire::ServerMessage::Kind kind);

    // The connection itself: binary frames, closing, and frames for tests about bytes on the
    // wire. The text frames a wait has taken are in this client's queue, not there.
    WsTestClient& frames() { return ws_; }

private:
    // Takes the connection's next text frame into the queue, waiting up to `deadline`; false
    // when none came (or the connection ended).
    bool take(std::chrono::milliseconds deadline);

    WsTestClient ws_;
    std::deque<wire::ServerMessage> queue_;
    wire::server_message::AuthResult auth_result_;
};

}  // namespace velk::test
