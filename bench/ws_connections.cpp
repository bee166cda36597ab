// Client endpoint load: how many idle authenticated connections one daemon holds and what each
// costs in memory, and the rate of broadcast fan-out to 100 connections.
//
// The endpoint (the daemon's router and HTTP server with its client connection task) runs in
// this process; the clients run in a forked child, so the memory measured is the server's.
// Usage: velk_bench_ws_connections [idle_connections=5000] [fanout_events=2000]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "daemon/app/daemon_modules.hpp"
#include "daemon/app/domain_parts.hpp"
#include "daemon/app/module_needs.hpp"
#include "daemon/chats/chat_channels.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/logging.hpp"
#include "daemon/net/http_server.hpp"
#include "daemon/rpc/client_endpoint.hpp"
#include "daemon/rpc/client_registry.hpp"
#include "daemon/rpc/daemon_state.hpp"
#include "wire/server_message.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace velk;

namespace {

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

void write_line(int fd, const std::string& s) {
    std::string line = s + "\n";
    (void)::write(fd, line.data(), line.size());
}

std::string read_line(int fd) {
    std::string out;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
    return out;
}

// ---- client side (child process)

struct ClientSide {
    asio::io_context ioc;
    int port;
    std::size_t authenticated = 0;
    std::size_t failed = 0;
    std::uint64_t received = 0;  // broadcast events received after set-up

    asio::awaitable<void> client(bool count_events) {
        websocket::stream<beast::tcp_stream> ws(ioc);
        beast::flat_buffer buf;
        try {
            co_await beast::get_lowest_layer(ws).async_connect(
                tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
                asio::use_awaitable);
            co_await ws.async_handshake("127.0.0.1", "/ws", asio::use_awaitable);
            co_await ws.async_write(
                asio::buffer(std::string(R"({"type":"auth","token":"bench","client_kind":{"kind":"cli"}})")),
                asio::use_awaitable);
            co_await ws.async_read(buf, asio::use_awaitable);  // auth_result
            buf.clear();
            co_await ws.async_read(buf, asio::use_awaitable);  // session list
            buf.clear();
            ++authenticated;
            while (true) {
                co_await ws.async_read(buf, asio::use_awaitable);
                buf.clear();
                if (count_events) ++received;
            }
        } catch (const std::exception&) {
            ++failed;
        }
    }
};

void run_clients(int port, std::size_t idle, int to_parent, int from_parent) {
    // Phase 1: 100 listening connections for the fan-out (closed when `fan` goes).
    {
        ClientSide fan;
        fan.port = port;
        for (int i = 0; i < 100; ++i) asio::co_spawn(fan.ioc, fan.client(true), asio::detached);
        while (fan.authenticated + fan.failed < 100) fan.ioc.run_for(std::chrono::milliseconds(20));
        write_line(to_parent, "ready");
        auto expected = std::stoull(read_line(from_parent));
        auto start = std::chrono::steady_clock::now();
        auto last_change = start;
        auto last_seen = std::chrono::steady_clock::now();
        std::uint64_t seen = 0;
        // Until everything arrived, or nothing more came for a second (events lost to lag).
        while (fan.received < expected && std::chrono::steady_clock::now() - last_seen < std::chrono::seconds(1)) {
            fan.ioc.run_for(std::chrono::milliseconds(5));
            if (fan.received != seen) {
                seen = fan.received;
                last_seen = last_change = std::chrono::steady_clock::now();
            }
        }
        auto secs = std::chrono::duration<double>(last_change - start).count();
        write_line(to_parent, std::to_string(fan.received) + " " + std::to_string(secs));
        read_line(from_parent);
    }

    // Phase 2: idle authenticated connections, once the server has measured its baseline.
    read_line(from_parent);
    ClientSide side;
    side.port = port;
    for (std::size_t i = 0; i < idle; ++i) asio::co_spawn(side.ioc, side.client(false), asio::detached);
    while (side.authenticated + side.failed < idle) side.ioc.run_for(std::chrono::milliseconds(50));
    write_line(to_parent, std::to_string(side.authenticated) + " " + std::to_string(side.failed));
    read_line(from_parent);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t idle = argc > 1 ? std::stoul(argv[1]) : 5000;
    std::size_t events = argc > 2 ? std::stoul(argv[2]) : 2000;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    asio::io_context probe;
    tcp::acceptor acceptor(probe, {asio::ip::make_address("127.0.0.1"), 0});
    int port = acceptor.local_endpoint().port();
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return 1;
    pid_t child = ::fork();
    if (child == 0) {
        acceptor.close();
        run_clients(port, idle, up[1], down[0]);
    }

    DaemonConfig config;
    config.token = "bench";
    auto state = std::make_shared<rpc::DaemonState>(config, std::make_shared<ConfigFileRecords>(),
                                                    std::make_shared<std::atomic<bool>>(false));
    make_domain_parts(*state);
    Runtime io("velk-io", 4);
    state->io_runtime = &io;
    state->pushes = build_client_pushes(make_daemon_modules(state));
    asio::io_context ioc;
    tcp::acceptor server_acceptor(ioc);
    server_acceptor.assign(tcp::v4(), acceptor.release());
    auto server = std::make_shared<net::HttpServer>(ioc.get_executor(),
                                                    build_client_router(make_daemon_modules(state), state), nullptr);
    // Every client of this bench comes from 127.0.0.1, all connecting at once.
    server->set_pre_auth_limits(idle + 100, idle + 100);
    asio::co_spawn(ioc, server->serve(std::move(server_acceptor)), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });

    read_line(up[0]);  // 100 listeners ready
    auto expected = events * 100;
    write_line(down[1], std::to_string(expected));
    wire::server_message::Error payload{"broadcast event payload"};
    auto pub0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < events; ++i) {
        chat_needs(*state).channels->chat_change_tx.send(std::make_shared<const wire::ServerMessage>(payload));
        if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(4));  // stay within the ring
    }
    auto pub_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - pub0).count();
    auto result = read_line(up[0]);
    unsigned long received = 0;
    double secs = 0;
    std::sscanf(result.c_str(), "%lu %lf", &received, &secs);
    std::printf(
        "fan-out: %zu events to 100 connections: %lu/%zu delivered in %.3f s -> %.0f messages/s "
        "(publishing took %.3f s)\n",
        events, received, expected, secs, secs > 0 ? double(received) / secs : 0.0, pub_secs);
    write_line(down[1], "next");
    // The fan-out clients are gone; wait for their connections to be torn down.
    while (!rpc::client_endpoint(*state).clients->list_connected_clients().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    long before = rss_kib();
    write_line(down[1], "go");
    auto t0 = std::chrono::steady_clock::now();
    auto counts = read_line(up[0]);
    auto open_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the connections settle idle
    long after = rss_kib();
    std::size_t held = rpc::client_endpoint(*state).clients->list_connected_clients().size();
    std::printf(
        "idle connections: requested %zu, authenticated/failed (client side) %s, registered %zu, opened in %.2f s\n",
        idle, counts.c_str(), held, open_secs);
    std::printf("server RSS: %ld KiB before, %ld KiB after -> %.1f KiB per idle connection\n", before, after,
                held ? double(after - before) / double(held) : 0.0);
    write_line(down[1], "done");

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    server->shutdown(std::chrono::milliseconds(0));
    ioc.stop();
    for (auto& t : threads) t.join();
    io.shutdown();
    std::fflush(stdout);
    _exit(0);
}
