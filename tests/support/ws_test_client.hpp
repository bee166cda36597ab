#pragma once
// A blocking WebSocket client for end-to-end tests: a reader thread queues every frame; tests
// wait for the frame they expect with a generous deadline.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velk::test {

struct WsFrame {
    bool binary = false;
    std::string data;
};

// A decoded binary output frame (0x01, 16-byte session id, big-endian seq, bytes).
struct OutputFrame {
    std::string session_id;
    std::uint64_t seq = 0;
    std::string bytes;
};
std::optional<OutputFrame> parse_output_frame(const WsFrame& frame);

class WsTestClient {
public:
    // Connects to ws://127.0.0.1:<port>/ws and authenticates with `token`. A non-zero
    // `receive_buffer` shrinks the socket's receive buffer, so a paused client backs up fast.
    WsTestClient(int port, const std::string& token, const std::string& client_name = "test",
                 int receive_buffer = 0, const std::string& host = "127.0.0.1");
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    void send_text(const std::string& json);
    // The first queued frame matching `pred` (taken out of the queue), waiting up to `deadline`.
    std::optional<WsFrame> next(const std::function<bool(const WsFrame&)>& pred,
                                std::chrono::milliseconds deadline = std::chrono::seconds(30));
    // The next text frame whose "type" is `type`.
    std::optional<std::string> next_of_type(const std::string& type,
                                            std::chrono::milliseconds deadline = std::chrono::seconds(30));
    // Frames queued so far (left in place).
    std::size_t count_of_type(const std::string& type);
    // Stop reading from the socket (the reader thread pauses), so the daemon sees a slow client.
    void pause_reading(bool paused);
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The value of "key": "..." (or a bare number/bool) in a flat JSON text; for tests only.
std::optional<std::string> json_field(const std::string& json, const std::string& key);

}  // namespace velk::test
