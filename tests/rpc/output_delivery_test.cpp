/*
 * Checks how session output items become the messages queued for a client. Two tests cover the
 * pieces alone, the binary frame encoding and the resize marker parser; the rest drive a
 * connection's deliver_output with hand-made items. The fixture gives that connection a socket
 * that does nothing and swaps in an outbound queue whose receiver it keeps, so whatever a call
 * queues can be popped straight after it. Frames and text messages come back as short strings,
 * which lets a test compare merging, order and filtering in one line.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "daemon/app/daemon_modules.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/rpc/connection_internal.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/output_delivery.hpp"
#include "support/test_daemon_state.hpp"

namespace velk::rpc {
namespace {

namespace asio = boost::asio;

// Returns the wire tag of the decoded message's kind, so a test can tell which message was sent
// without fixing its other fields.
std::string json_string_member(const std::string& text) {
    auto v = decode_server_message(text);
    return std::string(wire::server_message_tag(v.kind()));
}

TEST(OutputFrame, Layout) {
    auto id = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
    auto f = encode_output_frame(id, 1, "");
    ASSERT_EQ(f.size(), 25u);
    EXPECT_EQ(f[0], '\x01');
    // The literals hold zero bytes, so their lengths are passed explicitly; built from a plain C
    // string this one would be empty, as its first byte is zero.
    EXPECT_EQ(f.substr(1, 16), std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16));
    EXPECT_EQ(f.substr(17, 8), std::string("\0\0\0\0\0\0\0\x01", 8));
    // The largest sequence number fills all eight bytes, and data that begins with the same 0x01
    // as the frame itself passes through unchanged.
    EXPECT_EQ(encode_output_frame(id, ~0ull, "\x01z").substr(17), std::string(8, '\xff') + "\x01z");
}

// A marker is the prefix, columns, an x and rows, with an optional @ and request id. Zero, 65535
// and a leading plus are accepted; a negative or larger number, a missing part or a malformed id
// rejects the whole marker, not just that part.
TEST(ResizeMarker, Table) {
    struct Case {
        std::string chunk;
        std::optional<std::pair<int, int>> size;
        bool request = false;
    };
    for (const auto& c : std::vector<Case>{
             {"__VELK_RESIZE__:120x40", std::pair{120, 40}},
             {"__VELK_RESIZE__:+0x65535", std::pair{0, 65535}},
             {"__VELK_RESIZE__:80x24@00112233-4455-6677-8899-aabbccddeeff", std::pair{80, 24}, true},
             {"__VELK_RESIZE__:-1x40", std::nullopt},
             {"__VELK_RESIZE__:120", std::nullopt},
             {"__VELK_RESIZE__:70000x40", std::nullopt},
             {"__VELK_RESIZE__:x40", std::nullopt},
             {"__VELK_RESIZE__:80x24@nope", std::nullopt},
             {"__VELK_RESIZE__", std::nullopt},
         }) {
        auto m = parse_resize_marker(c.chunk);
        // Stops the table at the first mismatch, so the size read below exists whenever the marker
        // parsed.
        ASSERT_EQ(m.has_value(), c.size.has_value()) << c.chunk;
        if (!m) continue;
        EXPECT_EQ(m->cols, c.size->first);
        EXPECT_EQ(m->rows, c.size->second);
        EXPECT_EQ(m->request_id.has_value(), c.request) << c.chunk;
    }
}

class NullSocket final : public net::ClientSocket {
public:
    explicit NullSocket(asio::io_context& ioc) : ioc_(ioc) {}
    asio::any_io_executor executor() const override { return ioc_.get_executor(); }
    void set_read_limit(std::uint64_t) override {}
    void set_pong_handler(std::function<void()>) override {}
    void report_control_frames(bool) override {}
    asio::awaitable<net::InboundFrame> read() override { co_return net::InboundFrame{}; }
    asio::awaitable<std::optional<std::string>> write(net::WsMessage) override { co_return std::nullopt; }
    asio::awaitable<void> close() override { co_return; }

private:
    // Held by reference, so the context must outlive the socket.
    asio::io_context& ioc_;
};

// The connection's output arm over items, the messages it queues read back.
class OutputDelivery : public ::testing::Test {
protected:
    OutputDelivery() {
        state = test::test_daemon_state();
        state->handlers = build_handler_table(make_daemon_modules(state));
        conn = std::make_shared<ClientConnection>(std::make_shared<NullSocket>(ioc), asio::ip::tcp::endpoint{}, state);
        auto out = make_outbound();
        // From here on what the connection sends lands in the queue the fixture reads.
        conn->outbound = out.sender;
        rx = std::move(out.receiver);
        // The connection and its session state share this one counter, which is how a stream added
        // to the session state shows up in the connection's count.
        conn->forwarder_count = std::make_shared<std::atomic<std::uint64_t>>(0);
        conn->session_state = std::make_shared<ConnectionSessionState>(conn->forwarder_count);
    }

    // Output frames as "seq:data", text messages as they are.
    std::vector<std::string> deliver(std::vector<OutputItem> items) {
        // The messages are already queued when the call returns, so popping until the queue is
        // empty collects them without running the io_context.
        EXPECT_EQ(conn->deliver_output(std::move(items), false), Outcome::next);
        std::vector<std::string> got;
        while (auto item = rx.try_pop()) {
            auto d = item->message.data();
            if (item->is_output_frame) {
                std::uint64_t seq = 0;
                // The sequence is big-endian in bytes 17 to 24. The cast matters where char is
                // signed: a byte of 0x80 or more would otherwise be sign-extended and overwrite
                // the higher bits.
                for (int i = 17; i < 25; ++i) seq = (seq << 8) | static_cast<unsigned char>(d[i]);
                // The id starts at byte 1, so byte 16 is its last one, the byte session() sets: 1
                // gives A and 2 gives B.
                got.push_back(std::string(1, static_cast<char>('A' + d[16] - 1)) + std::to_string(seq) + ":" +
                              std::string(d.substr(25)));
            } else {
                got.emplace_back(d);
            }
        }
        return got;
    }

    Uuid session(int n) {
        Uuid id;
        id.bytes[15] = static_cast<std::uint8_t>(n);
        return id;
    }

    // Declared before the connection, so it is destroyed after the socket that refers to it.
    asio::io_context ioc;
    std::shared_ptr<rpc::DaemonState> state;
    std::shared_ptr<ClientConnection> conn;
    QueueReceiver<OutboundItem> rx;
};

TEST_F(OutputDelivery, MergesNeighboursOfOneSessionAndKeepsControlLinesInPlace) {
    auto a = session(1), b = session(2);
    // Three chunks become one frame, which carries the last chunk's number, 7.
    EXPECT_EQ(deliver({{a, 5, "x"}, {a, 6, "y"}, {a, 7, "z"}}), std::vector<std::string>{"A7:xyz"});
    // Only neighbours merge: joining chunks 1 and 3 across the other session's output would change
    // the order.
    EXPECT_EQ(deliver({{a, 1, "1"}, {b, 2, "2"}, {a, 3, "3"}}), (std::vector<std::string>{"A1:1", "B2:2", "A3:3"}));
    // The marker goes out as a text message of its own and splits the output around it, so p stays
    // before the resize and q after it.
    auto split = deliver({{a, 1, "p"}, {a, 2, "__VELK_RESIZE__:120x40"}, {a, 3, "q"}});
    ASSERT_EQ(split.size(), 3u);
    EXPECT_EQ(split[0], "A1:p");
    EXPECT_EQ(json_string_member(split[1]), "pty_resize_boundary");
    EXPECT_EQ(split[2], "A3:q");
    // With the full prefix but a bad size, the chunk is dropped rather than shown as output.
    EXPECT_TRUE(deliver({{a, 1, "__VELK_RESIZE__:-1x40"}}).empty());
    // Short of the full prefix, the same text is ordinary output.
    EXPECT_EQ(deliver({{a, 9, "__VELK_RESIZE_"}}), std::vector<std::string>{"A9:__VELK_RESIZE_"});
}

// Session chunks shared by every reader reach the socket as they are: the frame's header is the
// connection's own, the bytes are the chunks themselves, and the result is the same frame.
TEST_F(OutputDelivery, SharedChunksGoOutUncopiedAsTheSameFrames) {
    auto a = session(1);
    auto x = std::make_shared<const std::string>("x");
    auto y = std::make_shared<const std::string>("y");
    // Two shared chunks and one held in the item itself merge into a single frame numbered 7.
    EXPECT_TRUE(conn->deliver_output({{a, 5, {}, x}, {a, 6, {}, y}, {a, 7, "z"}}, false) == Outcome::next);
    auto item = rx.try_pop();
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->is_output_frame);
    ASSERT_TRUE(item->message.in_pieces());
    // Compares pointers, not text: a copy holding the same bytes would fail here.
    EXPECT_EQ(item->message.pieces.at(0), x);
    EXPECT_EQ(item->message.pieces.at(1), y);
    // Joined together, the pieces must equal the frame encoded in one go.
    EXPECT_EQ(item->message.data(), encode_output_frame(a, 7, "xyz"));
    EXPECT_EQ(item->message.size(), 25u + 3u);
    EXPECT_FALSE(rx.try_pop());

    // A marker is recognised in a shared chunk too, and splits the output just the same.
    auto resize = std::make_shared<const std::string>("__VELK_RESIZE__:120x40");
    auto got = deliver({{a, 1, {}, x}, {a, 2, {}, resize}, {a, 3, {}, y}});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "A1:x");
    EXPECT_EQ(json_string_member(got[1]), "pty_resize_boundary");
    EXPECT_EQ(got[2], "A3:y");
}

TEST_F(OutputDelivery, MergedOutputStaysWithin256KiB) {
    auto a = session(1);
    // Together 400000 bytes, over the limit, so the second chunk starts a new frame.
    auto got = deliver({{a, 1, std::string(200000, 'x')}, {a, 2, std::string(200000, 'y')}});
    EXPECT_EQ(got.size(), 2u);
    // The first chunk fills the limit exactly, so even one more byte needs its own frame.
    got = deliver({{a, 1, std::string(kMaxMergedOutput, 'x')}, {a, 2, "y"}});
    EXPECT_EQ(got.size(), 2u);
    // The limit governs merging only: a single chunk above it goes out whole, neither cut nor
    // split.
    got = deliver({{a, 1, std::string(kMaxMergedOutput + 5, 'x')}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), std::string("A1:").size() + kMaxMergedOutput + 5);
}

TEST_F(OutputDelivery, HistoryHighWaterFiltersAndStatusLinesStopForwarders) {
    auto a = session(1);
    conn->history_high_water[a] = 100;
    // Chunks numbered up to and including 100 are dropped as already covered by the history.
    // Number 0 passes whatever the mark, and merging it after 101 does not lower the frame's
    // number.
    EXPECT_EQ(deliver({{a, 99, "old"}, {a, 100, "old"}, {a, 101, "new"}, {a, 0, "always"}}),
              (std::vector<std::string>{"A101:newalways"}));

    bool aborted = false;
    // Adding the stream raises the shared count to 1; the handle's callback records whether the
    // stream was aborted.
    conn->session_state->add_stream(a, TaskHandle{[&] { aborted = true; }}, session(9));
    // A turn's end reaches the client and the session's output goes on; its end stops it.
    std::string completed = R"({"type":"session_completed","session_id":")" + a.to_string() + R"(","exit_code":0})";
    EXPECT_EQ(deliver({{a, 0, "__STATUS__:" + completed}}), std::vector<std::string>{completed});
    EXPECT_FALSE(aborted);
    EXPECT_EQ(conn->forwarder_count->load(), 1u);
    std::string status = R"({"type":"session_killed","session_id":")" + a.to_string() + R"("})";
    // The prefix is stripped and the JSON is sent as text. This kind also aborts the stream,
    // forgets it and brings the count back to 0.
    EXPECT_EQ(deliver({{a, 0, "__STATUS__:" + status}}), std::vector<std::string>{status});
    EXPECT_TRUE(aborted);
    EXPECT_EQ(conn->forwarder_count->load(), 0u);
    EXPECT_FALSE(conn->session_state->has_stream(a));
    EXPECT_EQ(conn->session_state->remove_stream(a), std::nullopt);
    // A status that does not parse is still passed on, without its prefix.
    EXPECT_EQ(deliver({{a, 0, "__STATUS__:not json"}}), std::vector<std::string>{"not json"});
}

}  // namespace
}  // namespace velk::rpc
