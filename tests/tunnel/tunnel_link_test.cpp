// Tunnel endpoints and an in-process relay on loopback: who can reach whom, and what the
// stream pumps make of the bytes that arrive.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>
#include <thread>

#include "daemon/tunnel_link/tunnel_peer_link.hpp"
#include "tunnel/relay_protocol.hpp"
#include "tunnel/relay_server.hpp"
#include "tunnel/tunnel_endpoint.hpp"
#include "tunnel/tunnel_pump.hpp"
#include "util/random.hpp"

namespace velk::tunnel {
namespace {

namespace asio = boost::asio;
using K = TunnelFrameKind;

TunnelSecretKey random_key() {
    TunnelSecretKey k;
    fill_random(k);
    return k;
}

std::string raw_bytes(std::initializer_list<int> b) {
    std::string out;
    for (int c : b) out += static_cast<char>(c);
    return out;
}

class TunnelLink : public ::testing::Test {
protected:
    void SetUp() override {
        thread_ = std::thread([this] { io_.run(); });
        relay_ = RelayServer::start(io_.get_executor(), "127.0.0.1", 0);
        relay_url_ = "https://127.0.0.1:" + std::to_string(relay_->port());
        listener_ = run(TunnelEndpoint::bind(io_.get_executor(), listener_key_, relay_url_, true));
        dialler_ = run(TunnelEndpoint::bind(io_.get_executor(), random_key(), relay_url_, false));
    }
    void TearDown() override {
        listener_->close();
        relay_->stop();
        work_.reset();
        io_.stop();
        thread_.join();
    }

    template <typename T>
    T run(asio::awaitable<T> a) {
        return asio::co_spawn(io_, std::move(a), asio::use_future).get();
    }

    // One connection dialled to the listener: the dialler's end and the accepted end.
    std::pair<TunnelConnection, TunnelConnection> connect(std::string_view alpn) {
        auto accepted = asio::co_spawn(
            io_,
            [this]() -> asio::awaitable<TunnelConnection> {
                auto incoming = co_await listener_->accept();
                co_return co_await incoming->handshake();
            },
            asio::use_future);
        auto dialled = run(dialler_->connect(TunnelPeerAddress{listener_->id(), std::nullopt}, alpn));
        return {dialled, accepted.get()};
    }

    TunnelInbound receive(const std::shared_ptr<TunnelMessageStream>& s) { return run(s->receive()); }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
    std::shared_ptr<RelayServer> relay_;
    std::string relay_url_;
    TunnelSecretKey listener_key_ = random_key();
    std::shared_ptr<TunnelEndpoint> listener_, dialler_;
};

TEST_F(TunnelLink, DialledEndpointIsReachedWithEitherProtocolAndMessagesFlowBothWays) {
    for (auto alpn : {kTunnelClientAlpn, kTunnelPeerAlpn}) {
        auto [near, far] = connect(alpn);
        EXPECT_EQ(near.alpn, alpn);
        EXPECT_EQ(far.alpn, alpn);
        EXPECT_EQ(near.remote, listener_->id());
        EXPECT_EQ(far.remote, dialler_->id());
        // Both ends on loopback: the relay only told the dialler where the listener is.
        EXPECT_TRUE(near.direct);
        EXPECT_TRUE(far.direct);
        auto a = spawn_stream_pumps(near), b = spawn_stream_pumps(far);

        run(a->send({K::text, "hello"}));
        run(b->send({K::binary, std::string(300'000, 'z')}));
        auto got = receive(b);
        EXPECT_EQ(got.frame, (TunnelFrame{K::text, "hello"}));
        got = receive(a);
        EXPECT_EQ(got.frame.payload.size(), 300'000u);

        // A ping is answered by the pumps and still delivered.
        run(a->send({K::ping, "p1"}));
        EXPECT_EQ(receive(b).frame, (TunnelFrame{K::ping, "p1"}));
        EXPECT_EQ(receive(a).frame, (TunnelFrame{K::pong, "p1"}));

        // Close ends the sending side: frames behind it are never written.
        run(a->send({K::close, {}}));
        try {
            run(a->send({K::text, "late"}));
        } catch (const std::exception&) {
        }
        EXPECT_EQ(receive(b).frame.kind, K::close);
        EXPECT_EQ(receive(b).kind, TunnelInbound::Kind::end);
    }
}

TEST_F(TunnelLink, NobodyAnswersForAnIdItDoesNotHold) {
    // An id with no listener.
    EXPECT_THROW(
        run(dialler_->connect(TunnelPeerAddress{endpoint_id_of(random_key()), std::nullopt}, kTunnelClientAlpn)),
        std::exception);
    try {
        run(dialler_->connect(TunnelPeerAddress{endpoint_id_of(random_key()), std::nullopt}, kTunnelClientAlpn));
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("unknown endpoint"), std::string::npos) << e.what();
    }

    // Registering the listener's id without its key is refused, and the listener keeps it.
    auto answer = run([this]() -> asio::awaitable<std::string> {
        asio::ip::udp::socket s(io_, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
        const asio::ip::udp::endpoint relay(asio::ip::make_address("127.0.0.1"), relay_->port());
        auto say = [&](std::string text) -> asio::awaitable<std::string> {
            co_await s.async_send_to(asio::buffer(relay_datagram(RelayKind::control, text)), relay,
                                     asio::use_awaitable);
            std::string reply(512, '\0');
            asio::ip::udp::endpoint from;
            const auto n = co_await s.async_receive_from(asio::buffer(reply), from, asio::use_awaitable);
            reply.resize(n);
            co_return reply.substr(1);
        };
        auto challenge = co_await say("LISTEN " + endpoint_id_text(listener_->id()));
        const auto nonce = challenge.substr(10);
        co_return co_await say("PROOF " + nonce + " " + sign_relay_challenge(random_key(), nonce));
    }());
    EXPECT_EQ(answer, "ERR proof refused");
    auto [near, far] = connect(kTunnelClientAlpn);
    EXPECT_EQ(near.remote, listener_->id());

    // Bad addresses.
    EXPECT_THROW(parse_tunnel_peer_address("abc", std::nullopt), std::exception);
    EXPECT_THROW(parse_tunnel_peer_address(endpoint_id_text(listener_->id()), std::string_view("   ")), std::exception);
    EXPECT_NO_THROW(parse_tunnel_peer_address("  " + endpoint_id_text(listener_->id()) + "\n", std::nullopt));
}

// A peer dial that fails is told with its cause as it fails, not as the end of the dial's limit.
TEST_F(TunnelLink, AFailedPeerDialIsToldWithItsCause) {
    auto dialer = std::make_shared<tunnel_link::TunnelDialer>(io_.get_executor(), relay_url_, dialler_);
    const auto nobody = endpoint_id_text(endpoint_id_of(random_key()));
    try {
        run(tunnel_link::dial_with_limit(dialer, nobody, std::nullopt));
        ADD_FAILURE() << "dialled an id nobody holds";
    } catch (const std::exception& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("tunnel dial to tunnel:" + nobody + ": ", 0), 0u) << what;
        EXPECT_NE(what.find("unknown endpoint"), std::string::npos) << what;
        EXPECT_EQ(what.find("timed out"), std::string::npos) << what;
    }
}

// A stand-in relay between the dialler and the real one: forwards every datagram both ways after
// `rewrite` (told whether it goes to the real relay) has had its way with it. It runs on the
// loop's thread, so what it reads is its own: a rewrite that keeps its data by value, handed a
// copy of each datagram; its destructor closes it and waits for its loop to end.
class RelayProxy {
public:
    using Rewrite = std::function<void(std::string& datagram, bool to_relay)>;

    RelayProxy(asio::io_context& io, std::uint16_t real_port, Rewrite rewrite)
        : socket_(std::make_shared<asio::ip::udp::socket>(
              io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
        const asio::ip::udp::endpoint real(asio::ip::make_address("127.0.0.1"), real_port);
        url_ = "https://127.0.0.1:" + std::to_string(socket_->local_endpoint().port());
        loop_ = asio::co_spawn(io, forward(socket_, real, std::move(rewrite)), asio::use_future);
    }
    ~RelayProxy() {
        asio::post(socket_->get_executor(), [socket = socket_] { socket->close(); });
        loop_.wait();
    }
    RelayProxy(const RelayProxy&) = delete;
    RelayProxy& operator=(const RelayProxy&) = delete;

    const std::string& url() const { return url_; }

private:
    static asio::awaitable<void> forward(std::shared_ptr<asio::ip::udp::socket> proxy, asio::ip::udp::endpoint real,
                                         Rewrite rewrite) {
        std::string buf(kMaxRelayDatagram, '\0');
        asio::ip::udp::endpoint from, dialler;
        for (;;) {
            auto [ec, n] =
                co_await proxy->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            std::string d = buf.substr(0, n);
            const bool to_relay = from != real;
            if (to_relay) dialler = from;
            rewrite(d, to_relay);
            co_await proxy->async_send_to(asio::buffer(d), to_relay ? real : dialler,
                                          asio::as_tuple(asio::use_awaitable));
        }
    }

    std::shared_ptr<asio::ip::udp::socket> socket_;
    std::string url_;
    std::future<void> loop_;
};

// Whether `d` is a relay datagram of `kind` with at least `body` bytes after its kind and the
// endpoint id it names.
bool relay_datagram_of(const std::string& d, RelayKind kind, std::size_t body = 0) {
    return d.size() >= 1 + 32 + body && d[0] == static_cast<char>(kind);
}

// A relay that hands a dial for one id to another endpoint, and names that endpoint's address
// when asked where the id is: on either path the dialler notices that the key it met is not the
// id it dialled, and the connection never comes up.
TEST_F(TunnelLink, DiallerRefusesAnEndpointOtherThanTheOneItDialled) {
    const auto claimed = endpoint_id_of(random_key());
    const std::string real_id(reinterpret_cast<const char*>(listener_->id().data()), 32);
    const std::string claimed_id(reinterpret_cast<const char*>(claimed.data()), 32);
    const RelayProxy lying(io_, relay_->port(), [real_id, claimed_id](std::string& d, bool to_relay) {
        // Every datagram a dialler and the relay exchange names the endpoint id after its kind.
        for (const auto kind : {RelayKind::dial, RelayKind::error, RelayKind::locate})
            if (relay_datagram_of(d, kind)) d.replace(1, 32, to_relay ? real_id : claimed_id);
    });
    try {
        run(dialler_->connect(TunnelPeerAddress{claimed, lying.url()}, kTunnelClientAlpn));
        ADD_FAILURE() << "connected to an endpoint that is not the one dialled";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("not the one dialled"), std::string::npos) << e.what();
    }
}

// When the address the relay names never answers, the relay carries the connection after the
// direct attempt's head start.
TEST_F(TunnelLink, RelayCarriesTheConnectionWhenTheDirectAddressIsSilent) {
    auto silent =
        std::make_shared<asio::ip::udp::socket>(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto nowhere = encode_relay_address(silent->local_endpoint());
    const RelayProxy proxy(io_, relay_->port(), [nowhere](std::string& d, bool to_relay) {
        if (!to_relay && relay_datagram_of(d, RelayKind::locate, kRelayAddressSize))
            d.replace(33, kRelayAddressSize, nowhere);
    });
    auto accepted = asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<TunnelConnection> {
            auto incoming = co_await listener_->accept();
            co_return co_await incoming->handshake();
        },
        asio::use_future);
    auto near = run(dialler_->connect(TunnelPeerAddress{listener_->id(), proxy.url()}, kTunnelClientAlpn));
    auto far = accepted.get();
    EXPECT_FALSE(near.direct);
    EXPECT_FALSE(far.direct);
    EXPECT_EQ(near.remote, listener_->id());
    auto a = spawn_stream_pumps(near), b = spawn_stream_pumps(far);
    run(a->send({K::text, "through the relay"}));
    EXPECT_EQ(receive(b).frame, (TunnelFrame{K::text, "through the relay"}));
    asio::post(io_, [silent] { silent->close(); });
}

TEST_F(TunnelLink, ReadPumpEndsOnBadFramesWithTheirError) {
    struct Case {
        std::string sent;
        bool end_stream;
        std::string error;  // empty: the stream ends cleanly after the frames
    };
    const std::vector<Case> cases = {
        {raw_bytes({1, 1, 0, 0, 0, 'a'}), true, ""},
        {raw_bytes({7, 1, 0, 0, 0, 0x41}), false, "unknown tunnel frame tag 7"},
        {raw_bytes({1, 1, 0, 0, 0x10}), false, "tunnel frame of 268435457 bytes exceeds limit"},
        {raw_bytes({0, 1, 0, 0, 0, 0xFF}), false, "not valid UTF-8"},
        {raw_bytes({1, 5, 0, 0, 0, 'a', 'b'}), true, "tunnel frame truncated mid-payload"},
        {raw_bytes({1, 5, 0}), true, "unexpected end"},
    };
    for (const auto& c : cases) {
        auto [near, far] = connect(kTunnelClientAlpn);
        auto b = spawn_stream_pumps(far);
        auto raw = near.stream;
        run(asio::co_spawn(
            raw->executor(),
            [raw, &c]() -> asio::awaitable<bool> {
                const bool sent = co_await raw->write(c.sent, {});
                if (c.end_stream) raw->finish();
                co_return sent;
            },
            asio::use_awaitable));
        TunnelInbound item;
        do item = receive(b);
        while (item.kind == TunnelInbound::Kind::frame);
        if (c.error.empty()) {
            EXPECT_EQ(item.kind, TunnelInbound::Kind::end);
        } else {
            ASSERT_EQ(item.kind, TunnelInbound::Kind::error) << c.error;
            EXPECT_NE(item.error.find(c.error), std::string::npos) << item.error;
        }
        near.close();
    }
}

TEST_F(TunnelLink, ReadLimitRefusesLargerPayloadsBeforeReadingThem) {
    auto [near, far] = connect(kTunnelClientAlpn);
    auto a = spawn_stream_pumps(near), b = spawn_stream_pumps(far);
    b->set_read_limit(1024);
    run(a->send({K::text, std::string(1024, 'a')}));
    EXPECT_EQ(receive(b).frame.payload.size(), 1024u);
    run(a->send({K::text, std::string(1025, 'a')}));
    auto item = receive(b);
    EXPECT_EQ(item.kind, TunnelInbound::Kind::error);
    EXPECT_NE(item.error.find("1025"), std::string::npos) << item.error;
}

}  // namespace
}  // namespace velk::tunnel
