// Registrations at velk-relay against datagrams anyone may forge with a registered endpoint's
// source address: a LISTEN for another id, or for the same id again, never spoils the proof under
// way, the challenges an address holds are bounded, and a daemon's id stays locatable through a
// flood of such datagrams.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "support/relay_process.hpp"
#include "support/test_support.hpp"
#include "tunnel/relay_protocol.hpp"
#include "tunnel/tunnel_key.hpp"
#include "util/random.hpp"
#include "util/uuid.hpp"

namespace velk::test::relay_registration {
namespace {

using namespace std::chrono_literals;
using tunnel::RelayKind;
using Clock = std::chrono::steady_clock;

tunnel::TunnelSecretKey new_key() {
    tunnel::TunnelSecretKey key;
    fill_random(key);
    return key;
}
std::string id_text(const tunnel::TunnelSecretKey& key) {
    return tunnel::endpoint_id_text(tunnel::endpoint_id_of(key));
}
std::string id_bytes(const std::string& text) {
    const auto id = tunnel::parse_endpoint_id(text);
    return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

// A UDP socket on 127.0.0.1 that talks to the relay.
class Socket {
public:
    explicit Socket(int relay_port) : relay_port_(relay_port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int port() const { return port_; }
    void send(const std::string& datagram) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(relay_port_));
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    void control(const std::string& text) const { send(tunnel::relay_datagram(RelayKind::control, text)); }
    // The next datagram of `kind` (others passed over); nothing within `deadline`.
    std::optional<std::string> next(RelayKind kind, std::chrono::milliseconds deadline = 10s) const {
        const auto until = Clock::now() + deadline;
        char buf[70000];
        for (auto left = deadline; left > 0ms;
             left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            const auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0 && static_cast<RelayKind>(buf[0]) == kind)
                return std::string(buf + 1, static_cast<std::size_t>(n - 1));
        }
        return std::nullopt;
    }
    // The nonce the relay challenges a LISTEN of `id` with.
    std::string listen(const std::string& id) const {
        control("LISTEN " + id);
        auto answer = next(RelayKind::control);
        EXPECT_TRUE(answer && answer->starts_with("CHALLENGE ")) << answer.value_or("<no answer to LISTEN " + id + ">");
        return answer && answer->starts_with("CHALLENGE ") ? answer->substr(10) : std::string();
    }
    // The relay's answer to a proof of `nonce` under `key`.
    std::string prove(const tunnel::TunnelSecretKey& key, const std::string& nonce) const {
        control("PROOF " + nonce + " " + tunnel::sign_relay_challenge(key, nonce));
        return next(RelayKind::control).value_or("<no answer to the proof>");
    }
    // Every datagram that comes within `deadline`, whole.
    std::vector<std::string> all(std::chrono::milliseconds deadline) const {
        std::vector<std::string> out;
        const auto until = Clock::now() + deadline;
        char buf[70000];
        for (auto left = deadline; left > 0ms;
             left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            const auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) out.emplace_back(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Where the relay has `id` registered: its port on loopback, or nothing ("unknown endpoint").
    std::optional<int> locate(const std::string& id) const {
        auto ask = tunnel::relay_datagram(RelayKind::locate, id_bytes(id));
        ask.resize(tunnel::kLocateRequestSize, '\0');
        send(ask);
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) {
                ADD_FAILURE() << "no answer to locate " << id;
                return std::nullopt;
            }
            char buf[70000];
            const auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 33 || std::string(buf + 1, 32) != id_bytes(id)) continue;
            if (static_cast<RelayKind>(buf[0]) == RelayKind::error) return std::nullopt;
            if (static_cast<RelayKind>(buf[0]) != RelayKind::locate) continue;
            auto at = tunnel::decode_relay_address(std::string_view(buf + 33, static_cast<std::size_t>(n - 33)));
            if (!at) return std::nullopt;
            return at->port();
        }
    }

private:
    int fd_ = -1;
    int port_ = 0;
    int relay_port_ = 0;
};

class RelayRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        relay_ = start_relay(dir_.path() / "relay");
        ASSERT_NE(relay_.port, 0);
    }
    TempDir dir_;
    RelayProcess relay_;
};

// An endpoint registered from its address refreshes while datagrams of its address say LISTEN
// for other ids, and LISTEN for its own id again, between its LISTEN and its PROOF.
TEST_F(RelayRegistration, AListenOfAnyIdLeavesTheProofUnderWayGood) {
    const auto key = new_key();
    const auto id = id_text(key);
    Socket endpoint(relay_.port), dialler(relay_.port);
    ASSERT_EQ(endpoint.prove(key, endpoint.listen(id)), "OK");
    EXPECT_EQ(dialler.locate(id), endpoint.port());

    const auto nonce = endpoint.listen(id);
    const auto other = endpoint.listen(id_text(new_key()));
    EXPECT_NE(other, nonce);
    EXPECT_EQ(endpoint.listen(id), nonce) << "a LISTEN sent again is challenged as before";
    for (int i = 0; i < 50; ++i) endpoint.listen(id_text(new_key()));
    EXPECT_EQ(endpoint.prove(key, nonce), "OK");
    EXPECT_EQ(dialler.locate(id), endpoint.port());
}

// An address holds challenges for at most eight ids besides its own: the oldest goes first.
TEST_F(RelayRegistration, TheChallengesOfOneAddressAreBounded) {
    Socket source(relay_.port), dialler(relay_.port);
    std::vector<std::pair<tunnel::TunnelSecretKey, std::string>> asked;
    for (int i = 0; i < 9; ++i) {
        auto key = new_key();
        asked.emplace_back(key, source.listen(id_text(key)));
    }
    // The first has gone: its proof is not answered, and the next one's is.
    source.control("PROOF " + asked[0].second + " " + tunnel::sign_relay_challenge(asked[0].first, asked[0].second));
    EXPECT_EQ(source.prove(asked[1].first, asked[1].second), "OK");
    EXPECT_FALSE(dialler.locate(id_text(asked[0].first)));
    EXPECT_EQ(dialler.locate(id_text(asked[1].first)), source.port());
}

// A source that has proven nothing (whose address anyone may forge) is never answered with more
// bytes than it sent: a locate is answered only when it is padded to its answer's size, and no
// other first word of a conversation gets a larger answer either. A registered endpoint is
// located as before.
TEST_F(RelayRegistration, NothingAnsweredBeforeAProofIsLargerThanWhatWasSent) {
    const auto key = new_key();
    const auto id = id_text(key);
    Socket endpoint(relay_.port);
    ASSERT_EQ(endpoint.prove(key, endpoint.listen(id)), "OK");
    const std::string known = id_bytes(id), unknown = id_bytes(id_text(new_key()));
    auto padded = [](std::string datagram) {
        datagram.resize(tunnel::kLocateRequestSize, '\0');
        return datagram;
    };
    struct Case {
        const char* what;
        std::string datagram;
        bool answered;
    };
    const std::vector<Case> cases{
        {"a locate of the endpoint, bare", tunnel::relay_datagram(RelayKind::locate, known), false},
        {"a locate of the endpoint, padded", padded(tunnel::relay_datagram(RelayKind::locate, known)), true},
        {"a locate of nobody, bare", tunnel::relay_datagram(RelayKind::locate, unknown), false},
        {"a locate of nobody, padded", padded(tunnel::relay_datagram(RelayKind::locate, unknown)), true},
        {"a LISTEN", tunnel::relay_datagram(RelayKind::control, "LISTEN " + id_text(new_key())), true},
        {"a LISTEN of no id", tunnel::relay_datagram(RelayKind::control, "LISTEN x"), false},
        {"a dial of nobody, short", tunnel::relay_datagram(RelayKind::dial, unknown, "q"), false},
        {"a dial of nobody with a packet", tunnel::relay_datagram(RelayKind::dial, unknown, std::string(1200, 'q')),
         true},
    };
    for (const auto& c : cases) {
        Socket source(relay_.port);
        source.send(c.datagram);
        const auto answers = source.all(c.answered ? 3s : 1s);
        EXPECT_EQ(!answers.empty(), c.answered) << c.what;
        for (const auto& answer : answers)
            EXPECT_LE(answer.size(), c.datagram.size()) << c.what << ": " << answer.size() << " bytes";
    }
    Socket dialler(relay_.port);
    EXPECT_EQ(dialler.locate(id), endpoint.port());
}

// Datagrams sent with another's source address, as anyone on the path can (a raw socket here).
class Forger {
public:
    Forger() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {}
    ~Forger() {
        if (fd_ >= 0) ::close(fd_);
    }
    Forger(const Forger&) = delete;
    Forger& operator=(const Forger&) = delete;
    bool ready() const { return fd_ >= 0; }
    void send(int from_port, int to_port, const std::string& payload) const {
        std::string packet(sizeof(iphdr) + sizeof(udphdr), '\0');
        auto* ip = reinterpret_cast<iphdr*>(packet.data());
        ip->version = 4;
        ip->ihl = 5;
        ip->ttl = 64;
        ip->protocol = IPPROTO_UDP;
        ip->saddr = htonl(INADDR_LOOPBACK);
        ip->daddr = htonl(INADDR_LOOPBACK);
        ip->tot_len = htons(static_cast<std::uint16_t>(packet.size() + payload.size()));
        auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
        udp->source = htons(static_cast<std::uint16_t>(from_port));
        udp->dest = htons(static_cast<std::uint16_t>(to_port));
        udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
        packet += payload;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    int fd_;
};

// The datagrams sent to one loopback port, seen as they pass (root only): a filter in the
// kernel keeps the rest of the machine's loopback traffic out.
class Sniffer {
public:
    explicit Sniffer(int to_port) : fd_(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP))) {
        if (fd_ < 0) return;
        sock_filter code[] = {
            {BPF_LD | BPF_B | BPF_ABS, 0, 0, 9},  // the IP protocol
            {BPF_JMP | BPF_JEQ | BPF_K, 0, 6, IPPROTO_UDP},
            {BPF_LD | BPF_H | BPF_ABS, 0, 0, 6},  // not a fragment
            {BPF_JMP | BPF_JSET | BPF_K, 4, 0, 0x1fff},
            {BPF_LDX | BPF_B | BPF_MSH, 0, 0, 0},  // where the UDP header starts
            {BPF_LD | BPF_H | BPF_IND, 0, 0, 2},   // its destination port
            {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, static_cast<std::uint32_t>(to_port)},
            {BPF_RET | BPF_K, 0, 0, 0xffff},
            {BPF_RET | BPF_K, 0, 0, 0},
        };
        sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_IP);
        at.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
        if (::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Sniffer() {
        if (fd_ >= 0) ::close(fd_);
    }
    Sniffer(const Sniffer&) = delete;
    Sniffer& operator=(const Sniffer&) = delete;
    bool ready() const { return fd_ >= 0; }
    // The payload of the next such datagram; nothing within `deadline`.
    std::optional<std::string> next(std::chrono::milliseconds deadline) const {
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, static_cast<int>(deadline.count())) > 0) {
            char buf[2048];
            const auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            const auto payload = static_cast<std::size_t>(buf[0] & 0xf) * 4 + sizeof(udphdr);
            if (static_cast<std::size_t>(n) >= payload)
                return std::string(buf + payload, static_cast<std::size_t>(n) - payload);
        }
        return std::nullopt;
    }

private:
    int fd_;
};

// Threads of a test, stopped and joined however the test ends.
class Workers {
public:
    ~Workers() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    void add(std::function<void(const std::atomic<bool>& stop)> work) {
        threads_.emplace_back([this, work = std::move(work)] { work(stop_); });
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The report's flood: datagrams with a registered daemon's tunnel source address saying LISTEN
// for other ids, for longer than a registration lives. The daemon's id is locatable throughout.
// (Root only: the datagrams are forged, and the daemon's own are watched as they pass.)
TEST_F(RelayRegistration, ADaemonsIdStaysLocatableThroughAForgedListenFlood) {
    Forger forger;
    if (!forger.ready()) GTEST_SKIP() << "forging datagrams needs a raw socket (root): " << std::strerror(errno);
    Sniffer sniffer(relay_.port);
    ASSERT_TRUE(sniffer.ready()) << std::strerror(errno);
    const auto key = new_key();
    const auto id = id_text(key);
    // When the daemon said LISTEN last: it says it again 10 s later, or a second later while its
    // registration is stale.
    const std::string own_listen = tunnel::relay_datagram(RelayKind::control, "LISTEN " + id);
    std::atomic<Clock::rep> heard{0};
    Workers workers;
    workers.add([&](const std::atomic<bool>& stop) {
        while (!stop)
            if (sniffer.next(100ms) == own_listen) heard = Clock::now().time_since_epoch().count();
    });
    VelkdProcess::Options o;
    o.extra_config = tunnel_config(key, Uuid::new_v4().to_string(), relay_.url);
    const auto daemon = start_with_endpoint(dir_.path() / "daemon", o);
    Socket dialler(relay_.port);
    std::optional<int> daemon_port;
    ASSERT_TRUE(wait_until([&] { return (daemon_port = dialler.locate(id)).has_value(); }, 60s));

    // LISTENs of ids nobody holds, made beforehand so that they leave as soon as asked: a steady
    // flood, and a burst just before each LISTEN of the daemon's. The relay and the daemon,
    // answering a burst, take long enough over the daemon's own challenge that forged LISTENs
    // come before its proof, as they would on any path slower than loopback.
    std::vector<std::string> listens;
    for (int i = 0; i < 64; ++i)
        listens.push_back(tunnel::relay_datagram(RelayKind::control, "LISTEN " + id_text(new_key())));
    std::atomic<int> forged{0};
    const auto forge = [&](int count) {
        for (int i = 0; i < count; ++i) forger.send(*daemon_port, relay_.port, listens[forged++ % listens.size()]);
    };
    // The flood's threads use what was made after `workers`, so they are joined before it goes.
    Workers flooders;
    flooders.add([&](const std::atomic<bool>& stop) {
        while (!stop) {
            forge(1);
            std::this_thread::sleep_for(200us);
        }
    });
    flooders.add([&](const std::atomic<bool>& stop) {
        Clock::rep after = 0;
        int made = 0;  // of the two bursts due after the LISTEN heard at `after`
        while (!stop) {
            if (const auto last = heard.load(); last != after) {
                after = last;
                made = 0;
            }
            const auto since = Clock::now() - Clock::time_point(Clock::duration(after));
            if (after != 0 && made < 2 && since >= (made == 0 ? 1s : 10s) - 20ms) {
                forge(1000);
                ++made;
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    // Past a registration's life (30 s) and the sweep after it, as the report saw it go.
    std::vector<std::string> lost;
    for (const auto until = Clock::now() + 50s; Clock::now() < until; std::this_thread::sleep_for(500ms))
        if (dialler.locate(id) != daemon_port) lost.push_back(std::to_string(forged.load()) + " datagrams in");
    EXPECT_TRUE(lost.empty()) << "unknown endpoint " << lost.size() << " times of 100, first after " << lost.front()
                              << " (" << forged.load() << " in all)";
}

}  // namespace
}  // namespace velk::test::relay_registration
