// The node's peer port over the real listener: it listens, tells the daemon that replaces it of
// its listener as it lets the port go, refuses a taken port with what to do about it, or waits
// for it and listens once it is free, and keeps nothing it bound after the owner stopped.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "daemon/cluster/node/node_setup.hpp"
#include "daemon/cluster/node/peer_port.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/core/task_scope.hpp"
#include "util/error.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return done();
}

// Whether a listener may bind `port` on loopback now.
bool free_port(std::uint16_t port) {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(tcp::v4(), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

struct PeerPortTest : ::testing::Test {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread runner{[this] { io.run(); }};
    std::atomic<bool> stopped{false};
    TaskScope tasks;
    NodeSettings settings;
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    std::atomic<int> listening_fd{-1}, stopping_fd{-1};
    std::optional<PeerPort> port;

    void SetUp() override {
        settings.bind_host = "127.0.0.1";
        settings.tls = make_peer_tls(std::nullopt, std::nullopt);
        settings.listener_handoff.listening = [this](int fd) { listening_fd = fd; };
        settings.listener_handoff.stopping = [this](int fd) { stopping_fd = fd; };
    }
    void make() {
        port.emplace(PeerPort::Parts{settings, tasks, stopped, io.get_executor()},
                     PeerPort::Hooks{[this] { return std::shared_ptr<const void>(alive); },
                                     [this](std::shared_ptr<PeerSocket> socket) -> asio::awaitable<void> {
                                         socket->close();
                                         co_return;
                                     }});
    }
    void TearDown() override {
        stopped = true;
        if (port) port->close();
        tasks.close();
        EXPECT_TRUE(eventually([&] { return tasks.running() == 0; }));
        work.reset();
        io.stop();
        runner.join();
    }
};

// A port another program holds.
struct Blocker {
    asio::io_context io;
    tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

TEST_F(PeerPortTest, ItListensAndTellsItsReplacementAsItLetsGo) {
    make();
    port->open();
    const auto bound = port->port();
    ASSERT_NE(bound, 0);
    EXPECT_FALSE(free_port(bound));
    EXPECT_GE(listening_fd.load(), 0);

    port->close();
    EXPECT_EQ(stopping_fd.load(), listening_fd.load());
    EXPECT_TRUE(free_port(bound));
    // A second close finds nothing to let go.
    stopping_fd = -1;
    port->close();
    EXPECT_EQ(stopping_fd.load(), -1);
}

TEST_F(PeerPortTest, ATakenPortIsRefusedWithWhatToDoUnlessTheNodeMayWaitForIt) {
    Blocker blocker;
    const auto taken = blocker.port();
    settings.peer_port = taken;
    make();
    try {
        port->open();
        FAIL() << "listened on a taken port";
    } catch (const PeerPortTaken& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("binding peer server to 127.0.0.1:" + std::to_string(taken)), std::string::npos) << what;
        EXPECT_NE(what.find("`[cluster] peer_port` in config.toml"), std::string::npos) << what;
    }
    EXPECT_EQ(port->port(), 0);

    settings.peer_port_may_wait = true;
    make();
    port->open();
    // Announced meanwhile as the port it is to listen on.
    EXPECT_EQ(port->port(), taken);
    EXPECT_EQ(listening_fd.load(), -1);
    blocker.acceptor.close();
    EXPECT_TRUE(eventually([&] { return listening_fd.load() >= 0; }));
    EXPECT_EQ(port->port(), taken);
    EXPECT_FALSE(free_port(taken));
}

TEST_F(PeerPortTest, WhatItBindsOnceItsOwnerStoppedIsLetGoAtOnce) {
    make();
    stopped = true;
    port->open();
    EXPECT_EQ(port->port(), 0);
    EXPECT_EQ(listening_fd.load(), -1);
    port->close();
    EXPECT_EQ(stopping_fd.load(), -1);
}

}  // namespace
}  // namespace velk::cluster
