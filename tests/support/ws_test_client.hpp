#pragma once
// The WebSocket client of the end-to-end tests: a reader thread queues every frame the daemon
// sends; tests wait for the frame they expect with a generous deadline, or read frames in order.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velk::wire {
class ServerMessage;
}

namespace velk::test {

struct WsFrame {
    bool binary = false;
    std::string data;
};

// A decoded binary output frame for a client (0x01).
struct OutputFrame {
    std::string session_id;
    std::uint64_t seq = 0;
    std::string bytes;
};
std::optional<OutputFrame> parse_output_frame(const WsFrame& frame);

// The frames a connection has received and not yet taken, and how it ended.
class FrameQueue {
public:
    struct Message {
        enum class Kind { text, binary, closed, error, timeout } kind = Kind::timeout;
        std::string data;              // payload; for closed: the close reason; for error: the error text
        std::uint16_t close_code = 0;  // closed: the code the close frame carried
        bool is_text() const { return kind == Kind::text; }
    };

    // The first queued frame matching `pred` (taken out of the queue), waiting up to `deadline`.
    std::optional<WsFrame> next(const std::function<bool(const WsFrame&)>& pred,
                                std::chrono::milliseconds deadline = std::chrono::seconds(30));
    // The first queued text frame whose "type" is `type`.
    std::optional<std::string> next_of_type(const std::string& type,
                                            std::chrono::milliseconds deadline = std::chrono::seconds(30));
    // Frames queued so far (left in place).
    std::size_t count_of_type(const std::string& type);
    // The session_created push of the session named `name`: the answer to a new_session that
    // named it. On a cluster member the first session_created need not be it: a session that
    // changes on another node is pushed as session_created too.
    std::optional<std::string> created_session(const std::string& name,
                                               std::chrono::milliseconds deadline = std::chrono::seconds(60));

    // The oldest frame, or how the connection ended once every frame is taken, or a timeout.
    Message read(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Reads until a text frame whose "type" is `type`; the frames read past are kept in `skipped`.
    std::optional<std::string> read_type(const std::string& type,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::vector<std::string> skipped;

    // Whether the connection has ended, waiting up to `deadline`.
    bool wait_ended(std::chrono::milliseconds deadline);

protected:
    ~FrameQueue() = default;
    void push(WsFrame frame);
    void end(Message how);
    // A caller is about to wait for a frame the queue does not hold.
    virtual void wanted() {}

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<WsFrame> frames_;
    // Frames taken from the front, and from further in, so far: how a wait knows which of the
    // frames it looked at are still where they were.
    std::uint64_t front_taken_ = 0;
    std::uint64_t taken_inside_ = 0;
    std::optional<Message> ended_;
};

// A client a test drives step by step, on ws://127.0.0.1:<port><target>: it does not
// authenticate, and it reads from the socket only while a call waits for a frame, so one that is
// not asked reads nothing (and answers no ping), as a stalled or hostile client would.
struct Scripted {
    std::string target = "/ws";
    // The Origin its opening request names, as a page in a browser does; none when empty.
    std::string origin;
    // Its socket's receive buffer, as SO_RCVBUF takes it; the system's when 0.
    int receive_buffer = 0;
};
// A client that reads every frame as it comes, as a well-behaved one does, but does not
// authenticate: its first message is the test's own.
struct Unauthenticated {
    int receive_buffer = 0;
    std::string host = "127.0.0.1";
    // The certificate (PEM) of a daemon that serves TLS, trusted alone: wss:// then. Plain when empty.
    std::string tls_root_pem;
};

class WsTestClient : public FrameQueue {
public:
    // Connects to ws://<host>:<port>/ws and authenticates with `token`. A non-zero
    // `receive_buffer` shrinks the socket's receive buffer, so a paused client backs up fast.
    WsTestClient(int port, const std::string& token, const std::string& client_name = "test", int receive_buffer = 0,
                 const std::string& host = "127.0.0.1");
    WsTestClient(int port, Scripted how);
    WsTestClient(int port, Unauthenticated how);
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    // Sends {"type":"auth","token":<token><extra_fields>}; returns the auth_result text.
    std::string auth(const std::string& token, const std::string& extra_fields = "");

    // Frames as given, so tests can send what no well-behaved client would.
    void send_text(const std::string& text);
    void send_binary(const std::string& bytes);
    void send_ping();
    // An unsolicited pong: the heartbeat of a daemon's peer link.
    void send_pong();
    void send_pong(const std::string& payload);
    // A close frame; the daemon's answer ends the connection.
    void send_close(std::uint16_t code = 1000, const std::string& reason = "");
    // Pings received from the daemon so far (each answered as it is read).
    int pings_received() const;
    // Pongs received from the daemon so far (read as the connection is read).
    int pongs_received() const;

    // Read only while a call waits for a frame (as a Scripted client does), so the daemon sees
    // a slow client; or read everything as it comes again.
    void pause_reading(bool paused);
    // Drops the connection without a close frame.
    void close();

private:
    struct Impl;
    void wanted() override;
    WsTestClient(int port, const std::string& host, const Scripted& how, int receive_buffer, bool eager,
                 const std::string& tls_root_pem = {});
    std::unique_ptr<Impl> impl_;
};

// Sends `request` on a new client of `port` and decodes the first reply of `type` as a strict
// client does; fails the test (and gives a keepalive_ack) when none comes within a minute.
wire::ServerMessage ask_decoded(int port, const std::string& request, const std::string& type);

// The HTTP status with which the server answers a WebSocket opening handshake on `target`.
int websocket_handshake_status(int port, const std::string& target = "/ws");

// Lookups in a JSON text, through the wire's JSON reader; nothing when the text is not JSON.
// The first member named `key` at any depth, in document order: a string's value, else the
// member's JSON text.
std::optional<std::string> json_field(const std::string& json, const std::string& key);
// The top-level member `key` when it is a string.
std::optional<std::string> json_string(const std::string& json, const std::string& key);
// The top-level member `key` as JSON text.
std::optional<std::string> json_member(const std::string& json, const std::string& key);
// The strings of the top-level array member `key`; empty when there is none.
std::vector<std::string> json_strings(const std::string& json, const std::string& key);

}  // namespace velk::test
