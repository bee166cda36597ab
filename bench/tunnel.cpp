// A client reaching velkd through velk-relay by endpoint id, beside the same client on the
// daemon's WebSocket port: request round trip (list_sessions until session_list) and session
// output throughput (a shell writing a large file to its terminal). Figures are printed; nothing
// is asserted. Relay, daemon and clients all run on loopback, so tunnel connections take the
// direct path; the path taken is printed.
//
// Then what anyone who reaches the relay can make the daemon do (a daemon of its own for it):
// wrong tokens answered per second through the tunnel, a fresh key each, beside the same
// guesses on the client port; the daemon's peak memory during a flood of Initials through the
// relay, and during one of handshakes left half-open from many sources, beside the bound the
// tunnel keeps; and the operator's login meanwhile.
//
// Usage: velk_bench_tunnel [round_trips=2000] [output_mib=32]
//        velk_bench_tunnel door [guess_secs=20] [initials=60000]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/handshake_flood.hpp"
#include "support/test_support.hpp"
#include "support/tunnel_test_client.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "tunnel/pending_handshakes.hpp"
#include "tunnel/relay_server.hpp"
#include "tunnel/tunnel_endpoint.hpp"
#include "tunnel/tunnel_key.hpp"
#include "tunnel/tunnel_pump.hpp"
#include "util/random.hpp"

using namespace velk::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken = "bench-token";

struct Client {
    std::function<void(const std::string&)> send;
    std::function<std::optional<WsFrame>(const std::function<bool(const WsFrame&)>&)> next;
};

void round_trips(const char* what, Client c, int samples) {
    std::vector<double> us;
    for (int i = 0; i < samples; ++i) {
        const auto t0 = Clock::now();
        c.send(R"({"type":"list_sessions"})");
        if (!c.next([](const WsFrame& f) { return !f.binary && json_field(f.data, "type") == "session_list"; })) break;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    if (us.empty()) {
        std::printf("%s round trip: no samples\n", what);
        return;
    }
    std::printf("%s round trip: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms (%zu samples)\n", what, us[us.size() / 2] / 1000,
                us[us.size() * 9 / 10] / 1000, us[us.size() * 99 / 100] / 1000, us.size());
}

void throughput(const char* what, Client c, const std::string& dir, const std::string& file, std::size_t bytes) {
    // Every client hears of every new session: this one is found by its name.
    const std::string name = std::string("bench-") + what;
    c.send(R"({"type":"new_session","working_dir":")" + dir + R"(","mode":"pty","name":")" + name +
           R"(","command":"/bin/sh"})");
    auto created = c.next([&](const WsFrame& f) {
        return !f.binary && json_field(f.data, "type") == "session_created" && f.data.find(name) != std::string::npos;
    });
    if (!created) return;
    const std::string id = created->data.substr(created->data.find("\"id\":\"") + 6, 36);
    c.send(R"({"type":"subscribe_output","session_id":")" + id + R"("})");
    c.next([](const WsFrame& f) { return !f.binary && json_field(f.data, "type") == "attached"; });
    c.send(R"({"type":"claim_session","session_id":")" + id +
           R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
    c.next([](const WsFrame& f) { return !f.binary && json_field(f.data, "type") == "session_updated"; });
    // stty -opost: the terminal passes the bytes through unchanged.
    c.send(R"({"type":"send_pty_input","session_id":")" + id + R"(","data":"stty -echo -opost; cat )" + file +
           R"(; echo; echo END-OF-$((40+2))\n"})");
    std::size_t got = 0;
    std::string tail;
    const auto t0 = Clock::now();
    while (tail.find("END-OF-42") == std::string::npos) {
        auto f = c.next([](const WsFrame& f) { return f.binary; });
        if (!f) break;
        auto out = parse_output_frame(*f);
        if (!out || out->session_id != id) continue;
        got += out->bytes.size();
        tail =
            (tail + out->bytes).substr(tail.size() + out->bytes.size() > 64 ? tail.size() + out->bytes.size() - 64 : 0);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%s output: %.1f MiB in %.2f s, %.1f MiB/s\n", what, got / 1048576.0, secs, got / 1048576.0 / secs);
    (void)bytes;
    c.send(R"({"type":"kill_session","session_id":")" + id + R"("})");
}

// The transport alone, in one process: 64 KiB binary frames from a dialler through an
// in-process relay to a listener (QUIC and the pumps on both ends), beside the same bytes over a
// plain loopback TCP connection.
void transport(std::size_t mib) {
    namespace asio = boost::asio;
    using namespace velk::tunnel;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread t([&] { io.run(); });
    auto run = [&](auto a) { return asio::co_spawn(io, std::move(a), asio::use_future).get(); };
    const std::size_t frames = mib * 16;
    const std::string chunk(64 * 1024, 'x');

    auto relay = RelayServer::start(io.get_executor(), "127.0.0.1", 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(relay->port());
    TunnelSecretKey a, b;
    velk::fill_random(a);
    velk::fill_random(b);
    auto listener = run(TunnelEndpoint::bind(io.get_executor(), a, url, true));
    auto dialler = run(TunnelEndpoint::bind(io.get_executor(), b, url, false));
    auto accepted = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<TunnelConnection> {
            auto in = co_await listener->accept();
            co_return co_await in->handshake();
        },
        asio::use_future);
    const TunnelPeerAddress address{listener->id(), std::nullopt};
    auto dialled = run(dialler->connect(address, kTunnelClientAlpn));
    // On loopback the endpoints reach each other directly; the relay only introduced them.
    const char* path = dialled.direct ? "direct" : "relayed";
    auto near = spawn_stream_pumps(dialled);
    auto far = spawn_stream_pumps(accepted.get());
    auto t0 = Clock::now();
    auto sender = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < frames; ++i) {
                TunnelFrame frame{TunnelFrameKind::binary, chunk};
                co_await near->send(std::move(frame));
            }
        },
        asio::use_future);
    std::size_t got = run([&]() -> asio::awaitable<std::size_t> {
        std::size_t n = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            auto item = co_await far->receive();
            n += item.frame.payload.size();
        }
        co_return n;
    }());
    sender.get();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("transport through the tunnel (%s): %.0f MiB in %.2f s, %.0f MiB/s\n", path, got / 1048576.0, secs,
                got / 1048576.0 / secs);

    // A ping answered by the far pumps: the transport's own round trip.
    std::vector<double> us;
    for (int i = 0; i < 2000; ++i) {
        auto s0 = Clock::now();
        run(near->send({TunnelFrameKind::ping, "p"}));
        while (run(near->receive()).frame.kind != TunnelFrameKind::pong) {
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s0).count());
        run(far->receive());  // the ping itself
    }
    std::sort(us.begin(), us.end());
    std::printf("transport ping round trip: p50 %.3f ms, p90 %.3f ms\n", us[us.size() / 2] / 1000,
                us[us.size() * 9 / 10] / 1000);

    // The same bytes over plain loopback TCP.
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket out(io), in(io);
    auto acc_f = acc.async_accept(asio::use_future);
    out.connect(acc.local_endpoint());
    in = acc_f.get();
    t0 = Clock::now();
    std::thread writer([&] {
        for (std::size_t i = 0; i < frames; ++i) asio::write(out, asio::buffer(chunk));
    });
    std::string buf(chunk.size(), '\0');
    std::size_t n = 0;
    for (std::size_t i = 0; i < frames; ++i) n += asio::read(in, asio::buffer(buf));
    writer.join();
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("plain loopback TCP: %.0f MiB in %.2f s, %.0f MiB/s\n", n / 1048576.0, secs, n / 1048576.0 / secs);

    near.reset();
    far.reset();
    listener->close();
    relay->stop();
    work.reset();
    io.stop();
    t.join();
}

// A figure of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
std::size_t status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
    return 0;
}

velk::tunnel::TunnelSecretKey new_key() {
    velk::tunnel::TunnelSecretKey key;
    velk::fill_random(key);
    return key;
}

// A relay and a daemon registered with it, on loopback, for the figures of one door.
struct Door {
    TempDir dir;
    int relay_port = free_loopback_port();
    std::string relay_url = "https://127.0.0.1:" + std::to_string(relay_port);
    velk::tunnel::TunnelSecretKey key = new_key();
    std::string endpoint_id = velk::tunnel::endpoint_id_text(velk::tunnel::endpoint_id_of(key));
    std::unique_ptr<VelkdProcess> relay, daemon;

    bool start() {
        VelkdProcess::Options ro;
        ro.binary = VELK_RELAY_BINARY;
        ro.args = {"--listen", "127.0.0.1:" + std::to_string(relay_port)};
        ro.write_config = false;
        std::filesystem::create_directories(dir.path() / "relay");
        relay = std::make_unique<VelkdProcess>(dir.path() / "relay", ro);
        relay->start();
        VelkdProcess::Options o;
        o.extra_config = "token = \"" + kToken + "\"\n[tunnel]\nenabled = true\nsecret_key = \"" +
                         velk::tunnel::encode_tunnel_secret_key(key) + "\"\nrelay_url = \"" + relay_url + "\"\n";
        std::filesystem::create_directories(dir.path() / "daemon");
        daemon = std::make_unique<VelkdProcess>(dir.path() / "daemon", o);
        daemon->start();
        if (daemon->wait_healthy() &&
            wait_until([&] { return daemon->stderr_text().find("Velk Tunnel endpoint bound") != std::string::npos; },
                       60s))
            return true;
        std::fprintf(stderr, "%s\n", daemon->stderr_text().c_str());
        return false;
    }
    boost::asio::ip::udp::endpoint relay_udp() const {
        return {boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(relay_port)};
    }
    // A login through the tunnel under `client_key` (fresh when none): answered, and its result.
    std::optional<bool> login(const std::string& token,
                              std::optional<velk::tunnel::TunnelSecretKey> client_key = std::nullopt) {
        try {
            TunnelTestClient c(relay_url, endpoint_id, "velk/tunnel/1", client_key);
            auto r = c.auth(token, "bench-door");
            if (!r) return std::nullopt;
            return r->success;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // The same on the client port.
    std::optional<bool> port_login(const std::string& token) {
        try {
            WsTestClient c(daemon->port(), Scripted{});
            c.send_text(R"({"type":"auth","token":")" + token + R"("})");
            auto m = c.read(30s);
            if (!m.is_text() || json_field(m.data, "type") != "auth_result") return std::nullopt;
            return m.data.find(R"("success":true)") != std::string::npos;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
};

void guesses(const char* what, int secs, const std::function<std::optional<bool>(int)>& attempt) {
    std::size_t answered = 0, turned_away = 0;
    const auto t0 = Clock::now();
    for (int i = 0; Clock::now() - t0 < std::chrono::seconds(secs); ++i) {
        if (attempt(i))
            ++answered;
        else
            ++turned_away;
    }
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%s: %zu wrong tokens answered in %.1f s (%.2f a second), %zu attempts turned away\n", what, answered,
                took, answered / took, turned_away);
}

// The operator's logins while `flooding` holds: how long the slowest and the middle one took.
void operator_logins(Door& door, const velk::tunnel::TunnelSecretKey& key, const std::atomic<bool>& flooding) {
    std::vector<double> ms;
    std::size_t failed = 0;
    while (flooding) {
        const auto t0 = Clock::now();
        if (door.login(kToken, key) != std::optional<bool>(true)) ++failed;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
        std::printf("  operator login: none while flooding\n");
        return;
    }
    std::printf("  operator login meanwhile: %zu, p50 %.0f ms, slowest %.0f ms, %zu failed\n", ms.size(),
                ms[ms.size() / 2], ms.back(), failed);
}

void door_figures(int guess_secs, std::size_t initials) {
    if (guess_secs > 0) {
        Door door;
        if (!door.start()) return;
        guesses("client port", guess_secs, [&](int i) { return door.port_login("guess-" + std::to_string(i)); });
        guesses("tunnel, a fresh key each", guess_secs,
                [&](int i) { return door.login("guess-" + std::to_string(i)); });
    }
    const velk::tunnel::HandshakeLimits caps;
    // What the bound is made of: handshakes under way, each at most what one costs here.
    const std::size_t bound_kb = caps.total * 256;
    std::printf("bound: %zu handshakes under way (%zu per source) of at most 256 KB each: %zu MB above idle\n",
                caps.total, caps.per_source, bound_kb / 1024);
    {
        Door door;
        if (!door.start()) return;
        const auto op = new_key();
        door.login(kToken, op);
        const auto before_rss = status_kb(door.daemon->pid(), "VmRSS");
        const auto before = status_kb(door.daemon->pid(), "VmHWM");
        std::atomic<bool> flooding{true};
        const auto t0 = Clock::now();
        std::thread flooder([&] {
            HandshakeFlood flood(door.relay_udp(), door.endpoint_id);
            flood.initials(initials);
            flooding = false;
        });
        std::thread watcher([&] { operator_logins(door, op, flooding); });
        flooder.join();
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        watcher.join();
        door.login(kToken, op);
        const auto peak = status_kb(door.daemon->pid(), "VmHWM");
        std::printf(
            "Initial flood: %zu Initials through the relay in %.1f s; daemon %zu MB idle, peak %zu MB above "
            "its earlier peak (bound %zu MB)\n",
            initials, took, before_rss / 1024, (peak - std::min(peak, before)) / 1024, bound_kb / 1024);
    }
    {
        Door door;
        if (!door.start()) return;
        const auto op = new_key();
        door.login(kToken, op);
        const auto before_rss = status_kb(door.daemon->pid(), "VmRSS");
        const auto before = status_kb(door.daemon->pid(), "VmHWM");
        std::atomic<bool> flooding{true};
        std::size_t held = 0;
        const std::size_t sources = 2 * caps.total / caps.per_source;
        std::thread flooder([&] {
            std::vector<std::unique_ptr<HandshakeFlood>> floods;
            for (std::size_t i = 0; i < sources; ++i) {
                floods.push_back(std::make_unique<HandshakeFlood>(
                    door.relay_udp(), door.endpoint_id,
                    boost::asio::ip::make_address("127.0.2." + std::to_string(i + 1))));
                held += floods.back()->half_open(2 * caps.per_source);
            }
            flooding = false;
        });
        std::thread watcher([&] { operator_logins(door, op, flooding); });
        flooder.join();
        watcher.join();
        const auto rss = status_kb(door.daemon->pid(), "VmRSS");
        const auto peak = status_kb(door.daemon->pid(), "VmHWM");
        const auto growth = peak - std::min(peak, before);
        std::printf(
            "half-open flood: %zu handshakes answered past their Retry from %zu sources; daemon %zu MB idle, "
            "peak %zu MB above its earlier peak (bound %zu MB), %zu MB now: %zu KB a handshake held\n",
            held, sources, before_rss / 1024, growth / 1024, bound_kb / 1024, rss / 1024,
            (rss > before_rss ? rss - before_rss : 0) / caps.total);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1 && std::string(argv[1]) == "door") {
        door_figures(argc > 2 ? std::atoi(argv[2]) : 20, argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 60000);
        return 0;
    }
    const int samples = argc > 1 ? std::atoi(argv[1]) : 2000;
    const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 32;

    transport(256);

    TempDir dir;
    const std::string file = (dir.path() / "payload.txt").string();
    {
        std::ofstream out(file);
        std::string line(127, 'x');
        line += '\n';
        for (std::size_t i = 0; i < mib * 8192; ++i) out << line;
    }

    const int relay_port = free_loopback_port();
    VelkdProcess::Options ro;
    ro.binary = VELK_RELAY_BINARY;
    ro.args = {"--listen", "127.0.0.1:" + std::to_string(relay_port)};
    ro.write_config = false;
    std::filesystem::create_directories(dir.path() / "relay");
    VelkdProcess relay(dir.path() / "relay", ro);
    relay.start();
    const std::string relay_url = "https://127.0.0.1:" + std::to_string(relay_port);

    velk::tunnel::TunnelSecretKey key;
    velk::fill_random(key);
    const auto endpoint_id = velk::tunnel::endpoint_id_text(velk::tunnel::endpoint_id_of(key));
    VelkdProcess::Options o;
    o.extra_config = "token = \"" + kToken + "\"\n[tunnel]\nenabled = true\nsecret_key = \"" +
                     velk::tunnel::encode_tunnel_secret_key(key) + "\"\nrelay_url = \"" + relay_url + "\"\n";
    std::filesystem::create_directories(dir.path() / "daemon");
    VelkdProcess d(dir.path() / "daemon", o);
    d.start();
    if (!d.wait_healthy() ||
        !wait_until([&] { return d.stderr_text().find("Velk Tunnel endpoint bound") != std::string::npos; }, 60s)) {
        std::fprintf(stderr, "%s\n", d.stderr_text().c_str());
        return 1;
    }

    WsTestClient direct(d.port(), kToken, "bench-direct");
    Client dc{[&](const std::string& s) { direct.send_text(s); },
              [&](const std::function<bool(const WsFrame&)>& p) { return direct.next(p, 60s); }};
    TunnelTestClient tunneled(relay_url, endpoint_id);
    tunneled.auth(kToken, "bench-tunnel");
    std::printf("tunnel client path: %s\n", tunneled.direct() ? "direct" : "relayed");
    Client tc{[&](const std::string& s) { tunneled.send_text(s); },
              [&](const std::function<bool(const WsFrame&)>& p) { return tunneled.next(p, 60s); }};

    round_trips("direct", dc, samples);
    round_trips("tunnel", tc, samples);
    const std::string work = (dir.path() / "daemon").string();
    throughput("direct", dc, work, file, mib << 20);
    throughput("tunnel", tc, work, file, mib << 20);
    return 0;
}
