// The client endpoint served in-process (the real router and HTTP server on loopback), where a
// test can flip the daemon's state and publish broadcast events itself.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "daemon/app/daemon_modules.hpp"
#include "daemon/app/module_needs.hpp"
#include "daemon/chats/chat_channels.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/one_shot.hpp"
#include "daemon/net/http_server.hpp"
#include "daemon/net/router.hpp"
#include "daemon/notes/notes_channels.hpp"
#include "daemon/rpc/client_endpoint.hpp"
#include "daemon/rpc/client_registry.hpp"
#include "daemon/rpc/connection_shutdown.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/liveness.hpp"
#include "daemon/sessions/session_channels.hpp"
#include "daemon/update/update_channels.hpp"
#include "support/no_needs.hpp"
#include "support/test_daemon_state.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "wire/server_message.hpp"

namespace velk::rpc {
namespace {

std::size_t connected(const rpc::DaemonState& state) {
    return rpc::client_endpoint(state).clients->list_connected_clients().size();
}

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::json_member;
using test::json_string;
using test::Scripted;
using test::WsTestClient;

class InProcessEndpoint : public ::testing::Test {
protected:
    InProcessEndpoint() {
        DaemonConfig config;
        config.token = "tok";
        state = test::test_daemon_state(config);
        state->handlers = build_handler_table(make_daemon_modules(state));
        state->pushes = build_client_pushes(make_daemon_modules(state));
        io = std::make_unique<Runtime>("velk-io-test", 1);
        state->io_runtime = io.get();
        server = std::make_shared<net::HttpServer>(ioc.get_executor(),
                                                   build_client_router(make_daemon_modules(state), state), nullptr);
        asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
        port = acceptor.local_endpoint().port();
        asio::co_spawn(ioc, server->serve(std::move(acceptor)), asio::detached);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    }
    ~InProcessEndpoint() override {
        server->shutdown(std::chrono::milliseconds(0));
        // The server's router holds the state too: without this the count below never falls to
        // one and every test waited out the whole ten seconds.
        server.reset();
        // Let the connection tasks end on their own first: a task destroyed by the context's own
        // shutdown could drop the last reference to the state inside a channel's locked teardown.
        test::wait_until([&] { return state.use_count() == 1; }, std::chrono::seconds(10));
        ioc.stop();
        for (auto& t : threads) t.join();
        // As the daemon's stop does: what the connections left running ends before the context
        // goes, or a task dropped unfinished keeps its scope alive.
        ioc.restart();
        asio::co_spawn(ioc, end_client_connections(*client_endpoint(*state).clients, std::chrono::seconds(10)),
                       asio::detached);
        ioc.run_for(std::chrono::seconds(30));
        io->shutdown();
    }

    // Registered once it returns: a connection is listed before it is sent its first messages.
    std::unique_ptr<WsTestClient> client(const std::string& kind = "cli", const std::string& name = "") {
        auto c = std::make_unique<WsTestClient>(port, Scripted{});
        auto reply = c->auth("tok", R"(,"client_kind":{"kind":")" + kind + "\"}" +
                                        (name.empty() ? "" : R"(,"client_name":")" + name + "\""));
        EXPECT_EQ(json_member(reply, "success"), "true");
        auto list = c->read();
        EXPECT_EQ(list.data, R"({"type":"session_list","sessions":[]})");
        return c;
    }

    // The input runtime outlives the main context: frames left on the latter refer to it.
    std::unique_ptr<Runtime> io;
    asio::io_context ioc;
    std::shared_ptr<rpc::DaemonState> state;
    std::shared_ptr<net::HttpServer> server;
    std::vector<std::thread> threads;
    int port = 0;
};

TEST_F(InProcessEndpoint, DrainingRefusesUpgradesWith503) {
    EXPECT_EQ(test::websocket_handshake_status(port), 101);
    state->draining->store(true);
    EXPECT_EQ(test::websocket_handshake_status(port), 503);
    auto plain = test::http_get(port, "/ws");  // no upgrade headers: refused by the HTTP layer
    EXPECT_GE(plain.status, 400);
    EXPECT_LT(plain.status, 500);
    EXPECT_EQ(test::http_get(port, "/health").body, "ok");
}

TEST_F(InProcessEndpoint, BroadcastEventsReachEveryClientOnce) {
    auto a = client();
    auto b = client("app");
    ASSERT_TRUE(test::wait_until([&] { return connected(*state) == 2; }));

    auto chat = std::make_shared<const wire::ServerMessage>(wire::server_message::Error{"chat event"});
    chat_needs(*state).channels->chat_change_tx.send(chat);
    notes_needs(*state).channels->notes_changed_tx.send(Signal{});
    session_needs(*state).channels->session_killed_tx.send(Uuid::parse("00112233-4455-6677-8899-aabbccddeeff"));
    for (auto* c : {a.get(), b.get()}) {
        std::vector<std::string> got;
        for (int i = 0; i < 3; ++i) got.push_back(c->read(10s).data);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{
                           R"({"type":"error","message":"chat event"})", R"({"type":"notes_changed"})",
                           R"({"type":"session_killed","session_id":"00112233-4455-6677-8899-aabbccddeeff"})"}));
    }
}

TEST_F(InProcessEndpoint, LaggingReceiverSkipsOldEventsWithoutDisconnecting) {
    auto a = client();
    for (int i = 0; i < 100; ++i)
        update_needs(*state).channels->update_ack_tx.send(
            std::make_shared<const wire::ServerMessage>(wire::server_message::Error{std::to_string(i)}));
    // The newest arrives last and the connection stays usable. How many older ones are skipped
    // depends on how far the connection fell behind (none when it keeps up), so the count is
    // only bounded by what was sent; the skipping itself is covered by the broadcast's tests.
    std::string last;
    int received = 0;
    while (true) {
        auto m = a->read(3s);
        if (m.kind != WsTestClient::Message::Kind::text) break;
        last = m.data;
        ++received;
        if (last == R"({"type":"error","message":"99"})") break;
    }
    EXPECT_EQ(last, R"({"type":"error","message":"99"})");
    EXPECT_LE(received, 100);
    a->send_text(R"({"type":"keepalive"})");
    EXPECT_EQ(a->read_type("keepalive_ack", 10s).value_or(""), R"({"type":"keepalive_ack"})");
}

TEST_F(InProcessEndpoint, DisconnectUnregistersAndPreAuthMessagesAreLimited) {
    {
        auto a = client();
        ASSERT_TRUE(test::wait_until([&] { return connected(*state) == 1; }));
    }
    EXPECT_TRUE(test::wait_until([&] { return connected(*state) == 0; }));

    // The daemon refuses the frame from its header and closes, so the rest of it may meet a
    // closed socket: a failed write is that refusal too.
    WsTestClient big(port, Scripted{});
    try {
        big.send_text(R"({"type":"auth","token":")" + std::string(70 * 1024, 'x') + "\"}");
    } catch (const boost::system::system_error&) {
    }
    auto m = big.read(10s);
    EXPECT_TRUE(m.kind == WsTestClient::Message::Kind::closed || m.kind == WsTestClient::Message::Kind::error)
        << "a 70 KiB first message is refused before authentication and its connection ends: " << m.data;

    auto c = client();
    c->send_text(R"({"type":"keepalive","pad":")" + std::string(1024 * 1024, 'y') + "\"}");
    EXPECT_EQ(c->read(10s).data, R"({"type":"keepalive_ack"})");
}

// A request whose answer is held until the test releases it, one on the request lane and one in
// a task of its own; what became of each.
struct HeldRequests {
    std::atomic<int> began{0};
    std::atomic<int> finished{0};
    std::atomic<int> cancelled{0};
    std::atomic<int> ended{0};  // their frames are gone
    OneShot release;
};

template <wire::ClientMessageKind K>
asio::awaitable<wire::Answer<K>> held_request(std::shared_ptr<HeldRequests> held) {
    struct Ends {
        HeldRequests& held;
        ~Ends() { ++held.ended; }
    } ends{*held};
    ++held->began;
    co_await held->release.wait();
    const auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none)
        ++held->cancelled;
    else
        ++held->finished;
    co_return wire::no_reply;
}

class HeldEndpoint : public InProcessEndpoint {
protected:
    HeldEndpoint() {
        auto table = std::make_shared<HandlerTable>();
        using K = wire::ClientMessage::Kind;
        auto handlers = table->of(test::no_needs());
        handlers.add<K::ListSessions>(
            [held = held](test::NoNeeds, Request) { return held_request<K::ListSessions>(held); });
        handlers.add<K::SetSessionAttention>(
            [held = held](test::NoNeeds, Request) { return held_request<K::SetSessionAttention>(held); });
        state->handlers = std::move(table);
    }

    // Sends both requests and goes, once they are under way.
    void ask_and_leave() {
        auto c = client();
        c->send_text(R"({"type":"list_sessions"})");
        c->send_text(
            R"({"type":"set_session_attention","session_id":"00112233-4455-6677-8899-aabbccddeeff","waiting":true})");
        ASSERT_TRUE(test::wait_until([&] { return held->began.load() == 2; }));
        c.reset();
        // The connection leaves the count at once, its requests still running.
        ASSERT_TRUE(test::wait_until([&] { return clients().live_connections() == 0; }));
        EXPECT_EQ(held->ended, 0);
    }

    ConnectedClientRegistry& clients() { return *client_endpoint(*state).clients; }

    std::shared_ptr<HeldRequests> held = std::make_shared<HeldRequests>();
};

// What a client asked just before it went is still carried out (a kill is still replicated).
TEST_F(HeldEndpoint, ARequestIsLetFinishWhenItsClientGoes) {
    ask_and_leave();
    // The two, and the writer that would send their answers.
    EXPECT_GE(clients().connection_tasks().running(), 2u);
    held->release.fire();
    EXPECT_TRUE(test::wait_until([&] { return held->ended.load() == 2; }));
    EXPECT_EQ(held->finished, 2);
    EXPECT_EQ(held->cancelled, 0);
    EXPECT_TRUE(test::wait_until([&] { return clients().connection_tasks().running() == 0; }));
}

// The stop, once the connections are gone, ends what they left running before the daemon's
// parts go: nothing of a connection calls into a daemon that has stopped.
TEST_F(HeldEndpoint, TheStopEndsTheRequestsOfGoneConnections) {
    ask_and_leave();
    auto stopped = asio::co_spawn(ioc, end_client_connections(clients(), 10s), asio::use_future);
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
    stopped.get();
    EXPECT_EQ(held->ended, 2);
    EXPECT_EQ(held->cancelled, 2);
    EXPECT_EQ(held->finished, 0);
}

// A client that stops answering pings is reported stale, then reaped once it has also sent
// nothing for the reap window; one that keeps sending messages is kept.
class ShortLiveness : public InProcessEndpoint {
protected:
    ShortLiveness() { state->liveness = {100ms, 300ms, 10s, 1s}; }
};

TEST_F(ShortLiveness, SilentClientIsReapedChattyOneIsKept) {
    // Told apart by name, and the chatty one talks from before the silent one comes until it has
    // been reaped: on a busy host a client's set-up can take longer than the reap window.
    const auto listed = [&](const std::string& name) {
        for (const auto& c : rpc::client_endpoint(*state).clients->list_connected_clients())
            if (c.name == name) return true;
        return false;
    };
    using Clock = std::chrono::steady_clock;
    for (int round = 1;; ++round) {
        const std::string chatty_name = "chatty-" + std::to_string(round),
                          silent_name = "silent-" + std::to_string(round);
        auto chatty = client("cli", chatty_name);
        // The longest the chatty one went without sending: a stall of this process as long as the
        // reap window (its thread or the daemon's loops not run) reaps it rightly, and the round
        // is run again.
        std::atomic<Clock::rep> last_sent{Clock::now().time_since_epoch().count()};
        std::atomic<Clock::rep> longest_quiet{0};
        const auto note_quiet = [&] {
            const auto now = Clock::now().time_since_epoch().count();
            longest_quiet = std::max(longest_quiet.load(), now - last_sent.load());
            return now;
        };
        std::atomic<bool> done{false};
        std::thread chatting([&] {
            try {
                while (!done) {
                    chatty->send_text(R"({"type":"keepalive"})");
                    last_sent = note_quiet();
                    chatty->read_type("keepalive_ack", 5s);
                }
            } catch (const std::exception&) {
            }
        });
        auto silent = client("cli", silent_name);  // never reads again, so it answers no ping
        const bool reaped = test::wait_until([&] { return !listed(silent_name); }, 30s);
        done = true;
        chatting.join();
        const bool kept = listed(chatty_name);
        note_quiet();
        if (Clock::duration(longest_quiet.load()) >= state->liveness.reap_window && round < 5) continue;
        EXPECT_TRUE(reaped);
        EXPECT_TRUE(kept) << "round " << round;
        chatty->send_text(R"({"type":"keepalive"})");
        EXPECT_TRUE(chatty->read_type("keepalive_ack", 5s));
        EXPECT_GT(chatty->pings_received(), 0);
        break;
    }
}

}  // namespace
}  // namespace velk::rpc
