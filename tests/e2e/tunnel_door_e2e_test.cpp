// A daemon reached through velk-relay by anyone who knows its endpoint id, with the tunnel's own
// QUIC client: wrong tokens from a fresh key each are stopped after a bounded number while the
// operator's key still logs in, wrong peer hellos are counted as on the peer port, the lines such
// guesses write are damped, and a flood of Initials through the relay leaves the daemon within
// its bound and the operator served.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "daemon/tunnel_link/tunnel_door.hpp"
#include "support/daemon_fixture.hpp"
#include "support/handshake_flood.hpp"
#include "support/relay_process.hpp"
#include "support/test_support.hpp"
#include "support/tunnel_test_client.hpp"
#include "tunnel/tunnel_key.hpp"
#include "util/random.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test::tunnel_door {
namespace {

namespace fs = std::filesystem;
namespace pm = wire::peer_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

tunnel::TunnelSecretKey new_key() {
    tunnel::TunnelSecretKey key;
    fill_random(key);
    return key;
}

// A figure of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
std::size_t status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
    return 0;
}

std::size_t lines_with(const std::string& log, const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

class TunnelDoorE2e : public ::testing::Test {
protected:
    void start(bool clustered) {
        relay = start_relay(dir.path() / "relay");
        VelkdProcess::Options o;
        o.extra_config = clustered
                             ? tunnel_config(key, Uuid::new_v4().to_string(), relay.url)
                             : "token = " + toml_quoted(kTestToken) + "\n[tunnel]\nenabled = true\nsecret_key = " +
                                   toml_quoted(tunnel::encode_tunnel_secret_key(key)) +
                                   "\nrelay_url = " + toml_quoted(relay.url) + "\n";
        daemon = start_with_endpoint(dir.path() / "daemon", o);
    }
    void TearDown() override {
        if (HasFailure() && daemon) std::fprintf(stderr, "--- stderr ---\n%s\n", daemon->stderr_text().c_str());
    }

    std::string endpoint_id() const { return tunnel::endpoint_id_text(tunnel::endpoint_id_of(key)); }

    // A login under `client_key` (a fresh one when none): its answer, or nothing when the daemon
    // turned the connection away unanswered.
    std::optional<sm::AuthResult> login(const std::string& token,
                                        std::optional<tunnel::TunnelSecretKey> client_key = std::nullopt) {
        TunnelTestClient c(relay.url, endpoint_id(), "velk/tunnel/1", client_key);
        return c.auth(token);
    }
    // A peer hello under `client_key` (fresh when none): the acknowledgement, or nothing.
    std::optional<pm::PeerHelloAck> hello(const std::string& cluster_token,
                                          std::optional<tunnel::TunnelSecretKey> client_key = std::nullopt) {
        TunnelTestClient c(relay.url, endpoint_id(), "velk/peer/1", client_key);
        c.send_text(wire::serialize_peer_message(wire::PeerMessage(pm::PeerHello{Uuid::new_v4(), cluster_token, {}})));
        auto frame = c.next([](const WsFrame& f) { return !f.binary; });
        if (!frame) return std::nullopt;
        auto message = wire::deserialize_peer_message(frame->data);
        const auto* ack = message.get_if<pm::PeerHelloAck>();
        if (!ack) {
            ADD_FAILURE() << "not an acknowledgement: " << frame->data;
            return std::nullopt;
        }
        return *ack;
    }

    TempDir dir;
    RelayProcess relay;
    tunnel::TunnelSecretKey key = new_key();
    std::unique_ptr<VelkdProcess> daemon;
};

TEST_F(TunnelDoorE2e, GuessesWithAFreshKeyEachAreStoppedWhileTheOperatorsKeyLogsIn) {
    start(false);
    const auto operator_key = new_key();
    auto first = login(kTestToken, operator_key);
    ASSERT_TRUE(first && first->success);

    // Every guess under a key of its own, from the operator's address.
    const auto started = Clock::now();
    std::size_t answered = 0, refused = 0;
    for (int attempt = 0; attempt < 100 && refused < 3; ++attempt) {
        if (auto r = login("guess-" + std::to_string(attempt))) {
            EXPECT_FALSE(r->success);
            ++answered;
        } else {
            ++refused;
        }
    }
    const auto took = Clock::now() - started;
    EXPECT_LE(answered, tunnel_link::kSourceFailures) << "wrong tokens answered before the source was stopped";
    EXPECT_EQ(refused, 3u);
    auto again = login(kTestToken, operator_key);
    ASSERT_TRUE(again) << "the operator's own key was locked out by others' guesses";
    EXPECT_TRUE(again->success);
    EXPECT_FALSE(login(kTestToken)) << "a key not seen before, from the blocked source";

    // One line per period for all of them, the last one telling how many it stands for.
    const auto periods = static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(took).count() / 10);
    const std::string failed = "auth failed: presented token did not match";
    EXPECT_LE(lines_with(daemon->stderr_text(), failed), 2 + periods);
    EXPECT_LE(lines_with(daemon->stderr_text(), "auth rate-limited: connection rejected"), 2 + periods);
    const std::regex counted(failed + R"([^\n]* count=([0-9]+))");
    std::smatch m;
    EXPECT_TRUE(wait_until(
        [&] {
            const auto log = daemon->stderr_text();
            for (auto it = std::sregex_iterator(log.begin(), log.end(), counted); it != std::sregex_iterator(); ++it)
                if (std::stoul((*it)[1]) > 1) return true;
            return false;
        },
        30s));
}

TEST_F(TunnelDoorE2e, WrongPeerHellosThroughTheTunnelAreCounted) {
    start(true);
    const auto member_key = new_key();
    auto admitted = hello(kTestClusterToken, member_key);
    ASSERT_TRUE(admitted && admitted->success);

    // One fixed key: ten wrong hellos block it, as on the peer port.
    const auto started = Clock::now();
    const auto guesser = new_key();
    for (int i = 0; i < 10; ++i) {
        auto ack = hello("wrong-" + std::to_string(i), guesser);
        ASSERT_TRUE(ack) << i;
        EXPECT_FALSE(ack->success);
        EXPECT_EQ(ack->message, std::optional<std::string>("invalid cluster token"));
    }
    EXPECT_TRUE(wait_until(
        [&] {
            return daemon->stderr_text().find("peer hello failures reached the limit - address now blocked") !=
                   std::string::npos;
        },
        30s));
    EXPECT_FALSE(hello(kTestClusterToken, guesser))
        << "closed before anything is read, the right token notwithstanding";

    // Fresh keys go on from the same source, which is then stopped as a whole.
    std::size_t answered = 10, refused = 0;
    for (int i = 0; i < 100 && refused < 2; ++i) {
        if (auto ack = hello("fresh-" + std::to_string(i))) {
            EXPECT_FALSE(ack->success);
            ++answered;
        } else {
            ++refused;
        }
    }
    EXPECT_LE(answered, tunnel_link::kSourceFailures);
    EXPECT_EQ(refused, 2u);
    auto member = hello(kTestClusterToken, member_key);
    ASSERT_TRUE(member) << "a member's key that said a good hello before was locked out";
    EXPECT_TRUE(member->success);
    const auto periods =
        static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count() / 10);
    EXPECT_LE(lines_with(daemon->stderr_text(), "incoming peer connection failed: invalid cluster token"), 2 + periods);
}

TEST_F(TunnelDoorE2e, AFloodOfInitialsLeavesTheDaemonWithinItsBoundAndTheOperatorServed) {
    start(false);
    const auto operator_key = new_key();
    ASSERT_TRUE(login(kTestToken, operator_key));
    const auto before = status_kb(daemon->pid(), "VmHWM");

    // Initials with fresh connection ids, from one socket through the relay, never followed up.
    constexpr std::size_t kChunks = 20, kPerChunk = 250;
    std::atomic<std::size_t> sent{0};
    std::thread flooder([&] {
        HandshakeFlood flood({boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(relay.port)},
                             endpoint_id());
        for (std::size_t i = 0; i < kChunks; ++i) {
            flood.initials(kPerChunk);
            sent += kPerChunk;
        }
    });
    EXPECT_TRUE(wait_until([&] { return sent >= 2 * kPerChunk; }, 60s));
    const auto asked = Clock::now();
    auto during = login(kTestToken, operator_key);
    const auto took = Clock::now() - asked;
    const bool flood_went_on = sent < kChunks * kPerChunk;
    flooder.join();
    ASSERT_TRUE(during) << "the operator's login during the flood";
    EXPECT_TRUE(during->success);
    RecordProperty("operator_login_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    RecordProperty("login_while_flooding", flood_went_on ? "yes" : "no");

    // A login after the flood: the daemon has read what came before it.
    auto after = login(kTestToken, operator_key);
    ASSERT_TRUE(after && after->success);
    const auto peak = status_kb(daemon->pid(), "VmHWM");
    // At most 128 handshakes under way, some 200 KB each, beside what a login costs.
    EXPECT_LE(peak - std::min(peak, before), 64u * 1024) << "kB more at the peak than before the flood";
    RecordProperty("peak_growth_kb", std::to_string(peak - std::min(peak, before)));
}

}  // namespace
}  // namespace velk::test::tunnel_door
