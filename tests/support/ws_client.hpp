#pragma once
// A small blocking WebSocket client for end-to-end tests (loopback only).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::test {

class WsClient {
public:
    struct Message {
        enum class Kind { text, binary, closed, error, timeout } kind = Kind::timeout;
        std::string data;  // payload; for closed: the close reason; for error: the error text
        bool is_text() const { return kind == Kind::text; }
    };

    // Connects to ws://127.0.0.1:<port><target>; throws std::runtime_error on failure.
    explicit WsClient(int port, const std::string& target = "/ws");
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    void send_text(const std::string& text);
    void send_binary(const std::string& bytes);
    void send_ping();
    void close(std::uint16_t code = 1000, const std::string& reason = "");

    // The next message (pongs to the server's pings are sent automatically).
    Message read(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Reads until a text message whose "type" is `type`; the skipped ones are kept in `skipped`.
    std::optional<std::string> read_type(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::vector<std::string> skipped;

    // Pings received from the server so far (each is answered automatically).
    int pings_received() const;

    // Authenticates with `token`; returns the auth_result text.
    std::string auth(const std::string& token, const std::string& extra_fields = "");

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The HTTP status with which the server answers a WebSocket opening handshake on `target`.
int websocket_handshake_status(int port, const std::string& target = "/ws");

// The value of the top-level string member `key` of a JSON object text, when present.
std::optional<std::string> json_string(const std::string& json, const std::string& key);
// The value (as JSON text) of the top-level member `key`, when present.
std::optional<std::string> json_member(const std::string& json, const std::string& key);

}  // namespace velk::test
