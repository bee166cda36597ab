// A listening tunnel endpoint under a flood of handshakes, through an in-process relay on
// loopback: unanswered Initials leave nothing behind, handshakes left half-open stay within their
// caps per source and in all, and a client that completes its own still gets in meanwhile.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "support/handshake_flood.hpp"
#include "support/test_support.hpp"
#include "tunnel/pending_handshakes.hpp"
#include "tunnel/relay_server.hpp"
#include "tunnel/tunnel_endpoint.hpp"
#include "tunnel/tunnel_pump.hpp"
#include "util/random.hpp"

namespace velk::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TunnelSecretKey flood_key() {
    TunnelSecretKey k;
    fill_random(k);
    return k;
}

class TunnelFlood : public ::testing::Test {
protected:
    void SetUp() override {
        thread_ = std::thread([this] { io_.run(); });
        relay_ = RelayServer::start(io_.get_executor(), "127.0.0.1", 0);
        relay_url_ = "https://127.0.0.1:" + std::to_string(relay_->port());
        listener_ = run(TunnelEndpoint::bind(io_.get_executor(), flood_key(), relay_url_, true));
        // Takes every connection in, as the daemon does, and keeps those whose handshake completes.
        accepting_ = asio::co_spawn(io_, accept_all(listener_, established_), asio::use_future);
    }
    void TearDown() override {
        listener_->close();
        accepting_.wait();
        relay_->stop();
        work_.reset();
        io_.stop();
        thread_.join();
    }

    static asio::awaitable<void> accept_all(std::shared_ptr<TunnelEndpoint> listener,
                                            std::shared_ptr<std::atomic<int>> established) {
        for (;;) {
            auto incoming = co_await listener->accept();
            if (!incoming) co_return;
            const auto executor = incoming->executor();
            asio::co_spawn(executor, handshake_of(std::move(*incoming), established), asio::detached);
        }
    }
    static asio::awaitable<void> handshake_of(IncomingTunnelConnection incoming,
                                              std::shared_ptr<std::atomic<int>> established) {
        try {
            co_await incoming.handshake();
            ++*established;
        } catch (const std::exception&) {
        }
    }

    template <typename T>
    T run(asio::awaitable<T> a) {
        return asio::co_spawn(io_, std::move(a), asio::use_future).get();
    }
    std::size_t pending() { return run(listener_->pending_handshakes()); }
    asio::ip::udp::endpoint relay() const { return {asio::ip::make_address("127.0.0.1"), relay_->port()}; }
    std::string listener_id() const { return endpoint_id_text(listener_->id()); }

    // A client that completes its handshake through the relay (no direct attempt answers first:
    // a dial-only endpoint asks the relay, which tells it the listener's loopback address).
    bool client_gets_in() {
        auto dialler = run(TunnelEndpoint::bind(io_.get_executor(), flood_key(), relay_url_, false));
        const int before = *established_;
        bool in = false;
        try {
            auto c = run(dialler->connect(TunnelPeerAddress{listener_->id(), std::nullopt}, kTunnelClientAlpn));
            in = c.stream != nullptr;
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        dialler->close();
        return in && test::wait_until([&] { return *established_ > before; }, 30s);
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
    std::shared_ptr<RelayServer> relay_;
    std::string relay_url_;
    std::shared_ptr<TunnelEndpoint> listener_;
    std::shared_ptr<std::atomic<int>> established_ = std::make_shared<std::atomic<int>>(0);
    std::future<void> accepting_;
};

// Each is answered with a Retry, and nothing is kept for an address that never answers it.
TEST_F(TunnelFlood, UnansweredInitialsLeaveNoHandshakeBehind) {
    test::HandshakeFlood flood(relay(), listener_id());
    flood.initials(2000);
    // A client after them: by the time it is in, the listener has read what came before it.
    EXPECT_TRUE(client_gets_in());
    EXPECT_EQ(pending(), 0u);
}

TEST_F(TunnelFlood, HalfOpenHandshakesStayWithinTheirCapsAndAClientStillGetsIn) {
    const HandshakeLimits caps;
    // One source: its oldest give way to its newest.
    test::HandshakeFlood one(relay(), listener_id());
    EXPECT_EQ(one.half_open(3 * caps.per_source), 3 * caps.per_source) << "every client was sent a Retry";
    EXPECT_TRUE(test::wait_until([&] { return pending() == caps.per_source; }, 30s)) << pending();
    EXPECT_TRUE(client_gets_in()) << "a client behind the same address as the flood";
    // Many sources (loopback addresses): all of them together stay within the total.
    std::vector<std::unique_ptr<test::HandshakeFlood>> many;
    const std::size_t sources = caps.total / caps.per_source + 4;
    for (std::size_t i = 0; i < sources; ++i) {
        many.push_back(std::make_unique<test::HandshakeFlood>(
            relay(), listener_id(), asio::ip::make_address("127.0.1." + std::to_string(i + 1))));
        EXPECT_EQ(many.back()->half_open(caps.per_source), caps.per_source) << i;
        EXPECT_LE(pending(), caps.total);
    }
    // (Handshakes of a slow run may have timed out meanwhile.)
    EXPECT_GT(pending(), caps.total / 2);
    EXPECT_TRUE(client_gets_in()) << "a client while every place is taken";
}

}  // namespace
}  // namespace velk::tunnel
