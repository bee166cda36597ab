// The layer under the WebSocket stream that writes a large frame in one system call, between a
// Beast server and client: on a real loopback connection, and where what a write takes must not
// depend on when the reader gets the processor, on a socket of the test's making.
#include <gtest/gtest.h>

#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "daemon/net/frame_gather_stream.hpp"
#include "util/awaitable.hpp"

namespace velk::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;

// A TCP stream that keeps the size of every write it is given.
class CountingStream {
public:
    using executor_type = beast::tcp_stream::executor_type;
    explicit CountingStream(beast::tcp_stream&& s) : s_(std::move(s)) {}
    executor_type get_executor() { return s_.get_executor(); }
    beast::tcp_stream& next_layer() { return s_; }
    template <typename B, typename T>
    auto async_read_some(const B& b, T&& t) {
        return s_.async_read_some(b, std::forward<T>(t));
    }
    template <typename B, typename T>
    auto async_write_some(const B& b, T&& t) {
        writes.push_back(asio::buffer_size(b));
        return s_.async_write_some(b, std::forward<T>(t));
    }
    std::vector<std::size_t> writes;

private:
    beast::tcp_stream s_;
};

template <typename H>
void async_teardown(beast::role_type role, CountingStream& s, H&& h) {
    using beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<H>(h));
}

using Server = websocket::stream<FrameGatherStream<CountingStream>>;
using Client = websocket::stream<beast::tcp_stream>;

struct Pair {
    asio::io_context ctx;
    std::unique_ptr<Server> server;
    std::unique_ptr<Client> client;

    // `send_buffer`: the server socket's send buffer, to let a frame in whole or hold it back.
    explicit Pair(int send_buffer) {
        asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket c(ctx);
        c.connect(acceptor.local_endpoint());
        auto s = acceptor.accept();
        s.set_option(asio::socket_base::send_buffer_size(send_buffer));
        if (send_buffer < 65536) c.set_option(asio::socket_base::receive_buffer_size(send_buffer));
        server = std::make_unique<Server>(CountingStream(beast::tcp_stream(std::move(s))));
        client = std::make_unique<Client>(beast::tcp_stream(std::move(c)));
        asio::co_spawn(ctx, server->async_accept(use_awaitable), asio::detached);
        asio::co_spawn(ctx, client->async_handshake("127.0.0.1", "/", use_awaitable), asio::detached);
        ctx.run();
        ctx.restart();
        server->binary(true);
        server->auto_fragment(false);
    }
    const std::vector<std::size_t>& writes() { return server->next_layer().next_layer().writes; }
};

// The server's socket as the test decides it: what it is written lands in the client's stream in
// memory, at most `room` bytes of it, and a write that finds no room waits until the test gives
// more. What each write takes so depends on the code under test alone.
class GatedSocket {
public:
    using executor_type = beast::test::stream::executor_type;
    static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

    explicit GatedSocket(beast::test::stream&& s) : s_(std::move(s)) {}
    executor_type get_executor() { return s_.get_executor(); }
    beast::test::stream& next_layer() { return s_; }
    template <typename B, typename T>
    auto async_read_some(const B& b, T&& t) {
        return s_.async_read_some(b, std::forward<T>(t));
    }
    template <typename B, typename T>
    auto async_write_some(const B& b, T&& t) {
        writes.push_back(asio::buffer_size(b));
        return asio::async_initiate<T, void(boost::system::error_code, std::size_t)>(
            [this](auto done, const B& b) {
                waiting_.done = std::make_unique<DoneWith<decltype(done)>>(std::move(done));
                waiting_.buffers.clear();
                for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it)
                    waiting_.buffers.emplace_back(*it);
                if (room_ > 0) finish_waiting();
            },
            t, b);
    }
    // As sendmsg on a socket that would block once full.
    friend std::ptrdiff_t send_without_waiting(GatedSocket& s, const msghdr& msg) {
        if (s.room_ == 0) {
            errno = EAGAIN;
            return -1;
        }
        std::vector<asio::const_buffer> buffers;
        for (std::size_t i = 0; i < msg.msg_iovlen; ++i)
            buffers.emplace_back(msg.msg_iov[i].iov_base, msg.msg_iov[i].iov_len);
        return static_cast<std::ptrdiff_t>(s.take(buffers));
    }

    void set_room(std::size_t n) { room_ = n; }
    bool waiting() const { return static_cast<bool>(waiting_.done); }
    // As a reader that took `n` bytes: a write waiting for room takes what it can.
    void give(std::size_t n) {
        room_ = n > kUnbounded - room_ ? kUnbounded : room_ + n;
        if (waiting()) finish_waiting();
    }
    std::vector<std::size_t> writes;

private:
    // A write's handler, told what the write took.
    struct Done {
        virtual ~Done() = default;
        virtual void complete(const executor_type& ex, std::size_t n) = 0;
    };
    template <typename Handler>
    struct DoneWith : Done {
        explicit DoneWith(Handler&& h) : handler(std::move(h)) {}
        void complete(const executor_type& ex, std::size_t n) override {
            asio::post(ex, asio::append(std::move(handler), boost::system::error_code{}, n));
        }
        Handler handler;
    };

    std::size_t take(const std::vector<asio::const_buffer>& buffers) {
        std::size_t n = 0;
        for (const auto& b : buffers) {
            if (room_ == 0) break;
            const std::size_t k = std::min(b.size(), room_);
            asio::write(s_, asio::buffer(b.data(), k));
            room_ -= k;
            n += k;
        }
        return n;
    }
    void finish_waiting() {
        auto done = std::move(waiting_.done);
        const std::size_t n = take(waiting_.buffers);
        done->complete(s_.get_executor(), n);
    }

    beast::test::stream s_;
    std::size_t room_ = kUnbounded;
    struct {
        std::unique_ptr<Done> done;
        std::vector<asio::const_buffer> buffers;
    } waiting_;
};

using GatedServer = websocket::stream<FrameGatherStream<GatedSocket>>;
using GatedClient = websocket::stream<beast::test::stream>;

struct GatedPair {
    asio::io_context ctx;
    std::unique_ptr<GatedServer> server;
    std::unique_ptr<GatedClient> client;

    GatedPair() {
        beast::test::stream s(ctx), c(ctx);
        s.connect(c);
        server = std::make_unique<GatedServer>(GatedSocket(std::move(s)));
        client = std::make_unique<GatedClient>(std::move(c));
        asio::co_spawn(ctx, server->async_accept(use_awaitable), asio::detached);
        asio::co_spawn(ctx, client->async_handshake("127.0.0.1", "/", use_awaitable), asio::detached);
        ctx.run();
        ctx.restart();
        server->binary(true);
        server->auto_fragment(false);
    }
    GatedSocket& socket() { return server->next_layer().next_layer(); }
    const std::vector<std::size_t>& writes() { return socket().writes; }
    // Runs what is ready; whenever all that is left is a write waiting for room, gives it `step`.
    void run_giving(std::size_t step) {
        for (;;) {
            ctx.restart();
            ctx.poll();
            if (!socket().waiting()) return;
            socket().give(step);
        }
    }
};

// Pieces as session output shares them, and the bytes they make together.
struct Pieces {
    std::vector<std::string> parts;
    std::vector<asio::const_buffer> buffers;
    std::string all;
    Pieces(std::size_t count, std::size_t size) {
        for (std::size_t i = 0; i < count; ++i) parts.push_back(std::string(size, static_cast<char>('a' + i % 26)));
        for (const auto& p : parts) {
            buffers.emplace_back(p.data(), p.size());
            all += p;
        }
    }
};

// As the client socket writes a frame: the layer told its buffers first.
template <typename Server>
asio::awaitable<void> write_gathered(Lasting<Server> server, Lasting<const Pieces> frame) {
    server->next_layer().gather_next_frame(frame->buffers);
    co_await server->async_write(frame->buffers, use_awaitable);
    server->next_layer().gather_next_frame({});
}

// As the client socket writes a frame: at once when it can, else through Beast's write, which
// finishes what the socket took of it. Counts the frames that could not leave at once.
template <typename Server>
asio::awaitable<void> write_now(Lasting<Server> server, std::span<const asio::const_buffer> buffers,
                                Lasting<int> through_beast, Lasting<int> cut_short) {
    const auto now = server->next_layer().send_now(false, buffers);
    if (now.whole) co_return;
    ++*through_beast;
    *cut_short += now.sent > 0;
    server->next_layer().gather_next_frame(buffers, now.sent);
    co_await server->async_write(buffers, use_awaitable);
    server->next_layer().gather_next_frame({});
}

template <typename Server>
asio::awaitable<void> write_now(Lasting<Server> server, std::string payload, Lasting<int> through_beast,
                                Lasting<int> cut_short) {
    const std::array<asio::const_buffer, 1> buffers{asio::buffer(payload)};
    co_await write_now(server, buffers, through_beast, cut_short);
}

std::size_t header_of(std::size_t payload) { return payload < 126 ? 2 : payload < 65536 ? 4 : 10; }

TEST(FrameGatherStream, ALargeFrameLeavesInOneWriteWhateverItsPiecesAndArrivesWhole) {
    struct Case {
        const char* name;
        std::size_t count, size;
        bool fragments = false;
    } cases[] = {
        {"48 pieces of 4,000 bytes", 48, 4000},
        {"one buffer of 200,000 bytes", 1, 200000},
        {"a small frame, left to the writer as it is", 4, 1000},
        {"a frame the stream cuts in fragments, left to the writer as it is", 48, 4000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatedPair pair;
        pair.server->auto_fragment(c.fragments);
        Pieces frame(c.count, c.size);
        asio::co_spawn(pair.ctx, write_gathered(Lasting(*pair.server), frame), asio::detached);
        pair.ctx.run();
        // After the handshake's answer.
        ASSERT_GE(pair.writes().size(), 2u);
        const std::vector<std::size_t> frame_writes(pair.writes().begin() + 1, pair.writes().end());
        if (!c.fragments) {
            EXPECT_EQ(frame_writes, std::vector<std::size_t>{frame.all.size() + header_of(frame.all.size())});
        }
        beast::flat_buffer got;
        pair.client->read(got);
        EXPECT_EQ(beast::buffers_to_string(got.data()), frame.all);
    }
}

TEST(FrameGatherStream, APingWhileAFrameIsHalfWrittenIsAnsweredAfterTheFrame) {
    // A small send buffer and a client that reads nothing yet: the frame goes out in many
    // partial writes, with the server's read waiting to answer the client's ping meanwhile.
    Pair pair(32768);
    Pieces frame(96, 4096);
    bool frame_done = false, pong_after_frame = false;
    pair.client->control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) pong_after_frame = frame_done;
    });
    std::vector<std::string> got;
    asio::co_spawn(
        pair.ctx,
        [&]() -> asio::awaitable<void> {
            beast::flat_buffer b;
            co_await pair.server->async_read(b, use_awaitable);  // ends with the close below
        },
        asio::detached);
    asio::co_spawn(
        pair.ctx,
        [&]() -> asio::awaitable<void> {
            const Lasting server(*pair.server);
            co_await write_gathered(server, frame);
            pair.server->text(true);
            co_await pair.server->async_write(asio::buffer(std::string_view("done")), use_awaitable);
        },
        asio::detached);
    asio::co_spawn(
        pair.ctx,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer t(pair.ctx);
            while (pair.writes().empty()) {
                t.expires_after(std::chrono::milliseconds(1));
                co_await t.async_wait(use_awaitable);
            }
            co_await pair.client->async_ping({}, use_awaitable);
            for (int i = 0; i < 2; ++i) {
                beast::flat_buffer b;
                co_await pair.client->async_read(b, use_awaitable);
                got.push_back(beast::buffers_to_string(b.data()));
                frame_done = true;
            }
            co_await pair.client->async_close(websocket::close_code::normal, use_awaitable);
        },
        asio::detached);
    pair.ctx.run();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0] == frame.all);
    EXPECT_EQ(got[1], "done");
    EXPECT_TRUE(pong_after_frame);
    EXPECT_GT(pair.writes().size(), 2u);
}

// An echo, and a flood's frame of shared pieces, each with room on the socket.
TEST(FrameGatherStream, AFrameTheSocketHasRoomForLeavesWithNoTurnOfTheLoopAndArrivesWhole) {
    struct Case {
        std::size_t count, size;
    } cases[] = {{1, 1}, {1, 125}, {1, 126}, {1, 4000}, {1, 200000}, {64, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size));
        GatedPair pair;
        Pieces frame(c.count, c.size);
        int through_beast = 0, cut_short = 0;
        bool done = false;
        asio::co_spawn(
            pair.ctx,
            [&]() -> asio::awaitable<void> {
                const Lasting server(*pair.server);
                co_await write_now(server, frame.buffers, through_beast, cut_short);
                done = true;
            },
            asio::detached);
        pair.ctx.run_one();  // the writer's start: the frame's write must end within it
        EXPECT_TRUE(done);
        pair.ctx.run();
        beast::flat_buffer got;
        pair.client->read(got);
        EXPECT_TRUE(pair.client->got_binary());
        EXPECT_TRUE(beast::buffers_to_string(got.data()) == frame.all);
    }
}

TEST(FrameGatherStream, FramesIntoAFullSocketArriveWholeAndInOrder) {
    // The client reads nothing until the socket is full: later frames find it full or take it
    // in part, and go through Beast's write, which finishes them. Every tenth is a flood's.
    Pair pair(8192);
    std::vector<std::string> frames;
    for (int i = 0; i < 80; ++i)
        frames.push_back(std::string(i % 10 == 9 ? 20000 : 1000 + 37 * i % 3000, static_cast<char>('a' + i % 26)));
    int through_beast = 0, cut_short = 0;
    std::vector<std::string> got;
    asio::co_spawn(
        pair.ctx,
        [&]() -> asio::awaitable<void> {
            const Lasting server(*pair.server);
            for (const auto& f : frames) co_await write_now(server, f, through_beast, cut_short);
        },
        asio::detached);
    asio::co_spawn(
        pair.ctx,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer t(pair.ctx);
            while (through_beast == 0) {
                t.expires_after(std::chrono::milliseconds(1));
                co_await t.async_wait(use_awaitable);
            }
            for (std::size_t i = 0; i < frames.size(); ++i) {
                beast::flat_buffer b;
                co_await pair.client->async_read(b, use_awaitable);
                got.push_back(beast::buffers_to_string(b.data()));
            }
        },
        asio::detached);
    pair.ctx.run();
    EXPECT_GT(through_beast, 0);
    EXPECT_GT(cut_short, 0);  // the socket took part of a frame
    ASSERT_EQ(got.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(got[i] == frames[i]) << "frame " << i;
}

}  // namespace
}  // namespace velk::net

namespace velk::net {
namespace {

// As the client socket's writer sends what waits: all at once when the socket has room, else
// what it took whole, the frame it cut short through Beast's write, and the rest again.
template <typename Server>
asio::awaitable<void> write_together(Lasting<Server> server, Lasting<const std::vector<Pieces>> frames,
                                     Lasting<int> calls, Lasting<int> cut_after_first) {
    using Frame = typename Server::next_layer_type::Frame;
    for (std::size_t at = 0; at < frames->size();) {
        std::vector<Frame> batch;
        for (std::size_t i = at; i < frames->size() && batch.size() < 4; ++i)
            batch.push_back({false, (*frames)[i].buffers});
        const auto now = server->next_layer().send_now(batch);
        ++*calls;
        at += now.frames;
        if (now.whole) continue;
        *cut_after_first += now.frames > 0 && now.sent > 0;
        server->next_layer().gather_next_frame((*frames)[at].buffers, now.sent);
        co_await server->async_write((*frames)[at].buffers, use_awaitable);
        server->next_layer().gather_next_frame({});
        ++at;
    }
}

TEST(FrameGatherStream, FramesThatWaitTogetherLeaveInOneCallAndArriveWholeAndInOrder) {
    struct Case {
        const char* name;
        bool cut;
    } cases[] = {{"with room on the socket", false}, {"into a socket with room for 64 KiB at a time", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatedPair pair;
        if (c.cut) pair.socket().set_room(65536);
        // A flood's frames of shared 4 KiB reads, small ones between them, and an empty one.
        std::vector<Pieces> frames;
        for (int i = 0; i < 40; ++i)
            frames.emplace_back(i % 5 == 0 ? 0 : i % 3 == 0 ? 64 : 1 + i % 4, i % 2 ? 4096 : 700 + i);
        int calls = 0, cut_after_first = 0;
        bool written = false;
        std::vector<std::string> got;
        asio::co_spawn(
            pair.ctx,
            [&]() -> asio::awaitable<void> {
                const Lasting server(*pair.server);
                co_await write_together(server, frames, calls, cut_after_first);
                written = true;
            },
            asio::detached);
        asio::co_spawn(
            pair.ctx,
            [&]() -> asio::awaitable<void> {
                for (std::size_t i = 0; i < frames.size(); ++i) {
                    beast::flat_buffer b;
                    co_await pair.client->async_read(b, use_awaitable);
                    got.push_back(beast::buffers_to_string(b.data()));
                }
            },
            asio::detached);
        pair.run_giving(65536);
        EXPECT_TRUE(written);
        ASSERT_EQ(got.size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(got[i] == frames[i].all) << "frame " << i;
        if (c.cut) {
            EXPECT_GT(cut_after_first, 0);  // a call took frames whole and the next one in part
        } else {
            EXPECT_EQ(calls, 10);                 // four frames a call
            EXPECT_EQ(pair.writes().size(), 1u);  // the handshake's answer: no frame went through Beast
        }
    }
}

}  // namespace
}  // namespace velk::net
