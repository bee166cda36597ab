// What the client connection's WebSocket reads over plain TCP, from a client that writes its
// frames byte for byte: small frames are taken without Beast's read, everything else through it,
// and a client must not be able to tell the two apart.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/net/ws_socket.hpp"

namespace velk::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using Socket = ws_detail::BeastClientSocket<PlainStream>;
using Kind = InboundFrame::Kind;

// One frame as a client writes it: masked unless told not to, the length in its shortest form
// unless `wide`.
std::string frame(std::uint8_t op, const std::string& payload, bool fin = true, bool masked = true, bool wide = false) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | op);
    const std::uint8_t mask = masked ? 0x80 : 0;
    if (payload.size() < 126 && !wide) {
        f += static_cast<char>(mask | payload.size());
    } else if (payload.size() < 65536) {
        f += static_cast<char>(mask | 126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xff);
    } else {
        f += static_cast<char>(mask | 127);
        for (int i = 7; i >= 0; --i) f += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    }
    const char key[4] = {0x37, static_cast<char>(0xfa), 0x21, 0x3d};
    if (masked) f.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        f += masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
    return f;
}
std::string text(const std::string& s, bool fin = true) { return frame(0x1, s, fin); }
std::string more(const std::string& s, bool fin = true) { return frame(0x0, s, fin); }
std::string ping(const std::string& s) { return frame(0x9, s); }

struct Got {
    Kind kind;
    std::string data;
    std::uint64_t size = 0;
    std::optional<std::uint16_t> close_code;
    std::string close_reason;
};

// The daemon's socket on one end of a loopback connection, a raw client on the other, one thread.
struct Link {
    asio::io_context ctx;
    std::shared_ptr<Socket> server;
    std::unique_ptr<websocket::stream<beast::tcp_stream>> client;  // for the upgrade and what comes back
    std::deque<Got> got;
    bool reading = true;
    int pongs_seen = 0;

    Link() {
        asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket c(ctx);
        c.connect(acceptor.local_endpoint());
        c.set_option(asio::ip::tcp::no_delay(true));
        server = std::make_shared<Socket>(PlainStream(acceptor.accept()));
        client = std::make_unique<websocket::stream<beast::tcp_stream>>(beast::tcp_stream(std::move(c)));
        client->control_callback([this](websocket::frame_type kind, beast::string_view) {
            pongs_seen += kind == websocket::frame_type::pong;
        });
        asio::co_spawn(ctx, server->ws().async_accept(use_awaitable), asio::detached);
        asio::co_spawn(ctx, client->async_handshake("127.0.0.1", "/", use_awaitable), asio::detached);
        ctx.run();
        ctx.restart();
        server->set_read_limit(kMessageLimit);
        asio::co_spawn(ctx, read_all(), asio::detached);
    }

    asio::awaitable<void> read_all() {
        while (true) {
            auto f = co_await server->read();
            got.push_back({f.kind, f.data, f.size, f.close_code, f.close_reason});
            if (f.kind != Kind::text && f.kind != Kind::binary && f.kind != Kind::too_large) break;
        }
        reading = false;
    }

    // Writes raw bytes, then lets the server take all it can of them.
    void send(const std::string& bytes) {
        asio::write(client->next_layer().socket(), asio::buffer(bytes));
        settle();
    }
    // Byte by byte, each left to the server before the next: every cut a segment can make.
    void send_bytewise(const std::string& bytes) {
        for (char c : bytes) send(std::string(1, c));
    }
    // Lets the server take what it can of the bytes so far (on a busy host a cut may be missed,
    // never a byte).
    void settle() {
        while (ctx.poll() > 0) {
        }
        ctx.restart();
    }

    template <typename Done>
    void run_until(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            if (ctx.stopped()) ctx.restart();
            ctx.run_one_for(std::chrono::milliseconds(100));
        }
    }

    // The client reads what the server wrote back (pongs, a close) until `done`.
    template <typename Done>
    void client_reads_until(Done done) {
        auto b = std::make_shared<beast::flat_buffer>();
        auto next = std::make_shared<std::function<void()>>();
        *next = [this, b, weak = std::weak_ptr(next)] {
            client->async_read(*b, [b, weak](boost::system::error_code ec, std::size_t) {
                b->clear();
                if (auto n = weak.lock(); n && !ec) (*n)();
            });
        };
        (*next)();
        run_until(done);
    }
};

TEST(WsClientRead, EveryShapeOfFrameIsReadInOrderWhetherWholeOrCutAnywhere) {
    const std::string large(17000, 'L');  // past the small-frame path: Beast's read
    const std::string medium(9000, 'M');  // small, but more than one receive
    const std::string binary = "\x01\x02\xff";
    // Unmasked in words and a tail: bytes that differ, so a word out of step or out of order shows.
    const std::string typed = R"({"type":"send_pty_input","data":"x"})";
    // A client's stream: keystrokes, a ping between two messages and between two fragments, a
    // fragmented message, binary, a long-form length, a large and an empty message.
    const std::string stream = text("a") + text("bc") + ping("p1") + text("frag", false) + ping("p2") +
                               more("men", false) + more("ted") + frame(0x2, binary) + text(large) + text(medium) +
                               text("") + text("z") + text(typed);
    const std::vector<std::pair<Kind, std::string>> expected = {
        {Kind::text, "a"},      {Kind::text, "bc"},  {Kind::text, "fragmented"},
        {Kind::binary, binary}, {Kind::text, large}, {Kind::text, medium},
        {Kind::text, ""},       {Kind::text, "z"},   {Kind::text, typed}};
    for (const bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise ? "byte by byte" : "in one write");
        Link link;
        if (bytewise)
            link.send_bytewise(stream);
        else
            link.send(stream);
        link.run_until([&] { return link.got.size() >= expected.size(); });
        ASSERT_EQ(link.got.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(link.got[i].kind, expected[i].first) << i;
            EXPECT_EQ(link.got[i].data, expected[i].second) << i;
        }
        link.client_reads_until([&] { return link.pongs_seen == 2; });
        EXPECT_EQ(link.pongs_seen, 2);
        EXPECT_TRUE(link.reading);
        // Between messages the connection keeps no read buffer of any size.
        EXPECT_LE(link.server->gather().next_layer().buffer_capacity(), 1024u);
    }
}

TEST(WsClientRead, AFrameBeastRefusesEndsTheConnectionAsItDid) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"unmasked", frame(0x1, "hi", true, false)},
        {"not UTF-8", text("\xc3(")},
        {"length not in its shortest form", frame(0x1, "x", true, true, true)},
        {"reserved bit", std::string(1, '\xc1') + text("x").substr(1)},
        {"continuation without a message", more("x")},
        {"reserved opcode", frame(0x3, "x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Link link;
        link.send(text("before") + c.bytes + text("after"));
        link.client_reads_until([&] { return !link.reading; });  // the close handshake
        ASSERT_EQ(link.got.size(), 2u);
        EXPECT_EQ(link.got[0].data, "before");
        EXPECT_EQ(link.got[1].kind, Kind::error);
        EXPECT_FALSE(link.reading);
    }
}

TEST(WsClientRead, ATextPastTheLimitItsHeadNamesKeepsItsHeadAndSize) {
    const std::string big(3000, 'x');
    const std::string huge(200000, 'y');
    Link link;
    link.server->limit_by_head([](std::string_view head) -> std::optional<std::uint64_t> {
        if (head.starts_with("x")) return 1000;
        return std::nullopt;
    });
    link.send(text(big) + text(huge) + text("fits"));
    link.run_until([&] { return link.got.size() >= 3; });
    ASSERT_EQ(link.got.size(), 3u);
    EXPECT_EQ(link.got[0].kind, Kind::too_large);
    EXPECT_EQ(link.got[0].size, big.size());
    EXPECT_EQ(link.got[0].data, big.substr(0, 256));
    EXPECT_EQ(link.got[1].kind, Kind::text);
    EXPECT_EQ(link.got[1].data.size(), huge.size());
    EXPECT_EQ(link.got[2].data, "fits");
}

TEST(WsClientRead, AClosingClientIsSeenWithItsCodeAndReason) {
    Link link;
    std::string close_payload =
        "\x03\xe8"
        "bye";  // 1000
    link.send(text("last") + frame(0x8, close_payload));
    link.client_reads_until([&] { return !link.reading; });
    ASSERT_EQ(link.got.size(), 2u);
    EXPECT_EQ(link.got[0].data, "last");
    EXPECT_EQ(link.got[1].kind, Kind::close);
    EXPECT_EQ(link.got[1].close_code, 1000);
    EXPECT_EQ(link.got[1].close_reason, "bye");
}

}  // namespace
}  // namespace velk::net
