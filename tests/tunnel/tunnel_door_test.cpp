// The door of logins and peer hellos that come through the relay tunnel, where every attempt may
// bring a fresh key: failures count by the source the relay sees and for the whole tunnel, the
// tunnel-wide block holds back only what a guess could find, and a key that proved itself stays
// served.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "daemon/rpc/auth.hpp"
#include "daemon/tunnel_link/tunnel_door.hpp"
#include "util/random.hpp"

namespace velk::tunnel_link {
namespace {

using boost::asio::ip::make_address;
using namespace std::chrono_literals;
using Clock = rpc::AuthRateLimiter::Clock;

tunnel::TunnelConnection from(const std::string& address, std::optional<tunnel::EndpointId> key = std::nullopt) {
    tunnel::TunnelConnection c;
    if (key) {
        c.remote = *key;
    } else {
        fill_random(c.remote);
    }
    c.source = make_address(address);
    return c;
}

class TunnelDoorTest : public ::testing::Test {
protected:
    Clock::time_point now = Clock::time_point{} + 1000h;
    std::shared_ptr<rpc::AuthRateLimiter> keys =
        std::make_shared<rpc::AuthRateLimiter>(10, 60, 300, [this] { return now; });
    std::shared_ptr<TunnelDoor> door = std::make_shared<TunnelDoor>(keys, [this] { return now; });

    // A guess at the adoption secret that fails, with a key of its own, from `address`; false when
    // it was not let in.
    bool guess(const std::string& address) {
        auto gate = door->gate(from(address), false);
        if (!gate->admits() || !gate->admits_guessable()) return false;
        gate->failed();
        return true;
    }
    // Whether a new device's login from `address` with the adoption secret, and with the daemon's
    // token, would be let in now.
    bool secret_let_in(const std::string& address) {
        auto gate = door->gate(from(address), false);
        return gate->admits() && gate->admits_guessable();
    }
    bool token_let_in(const std::string& address) { return door->gate(from(address), false)->admits(); }
    tunnel::EndpointId proven_key(const std::string& address) {
        tunnel::EndpointId key;
        fill_random(key);
        auto gate = door->gate(from(address, key), false);
        EXPECT_TRUE(gate->admits());
        gate->passed();
        return key;
    }
};

TEST_F(TunnelDoorTest, FreshKeysFromOneSourceAreBlockedTogetherWhileAProvenKeyIsServed) {
    const auto operator_key = proven_key("198.51.100.7");
    int let_in = 0;
    while (guess("198.51.100.7") && let_in < 1000) ++let_in;
    EXPECT_EQ(let_in, static_cast<int>(kSourceFailures));
    EXPECT_FALSE(door->gate(from("198.51.100.7"), false)->admits()) << "a fresh key of the blocked source";
    EXPECT_TRUE(door->gate(from("198.51.100.7", operator_key), false)->admits())
        << "the operator behind the same address";
    EXPECT_TRUE(door->gate(from("198.51.100.8"), false)->admits()) << "another source";
    // An IPv6 host holds a whole /64: its addresses are one source. (A minute later, so that
    // the tunnel's own count started again.)
    now += 61s;
    for (int i = 0; i < static_cast<int>(kSourceFailures); ++i)
        EXPECT_TRUE(guess("2001:db8:5:6::" + std::to_string(i + 1))) << i;
    EXPECT_FALSE(door->gate(from("2001:db8:5:6:ffff::1"), false)->admits());
    EXPECT_TRUE(door->gate(from("2001:db8:5:7::1"), false)->admits());
    // A login that matched from the blocked source (a second credential there) lifts nothing.
    door->gate(from("198.51.100.7", operator_key), false)->passed();
    EXPECT_FALSE(door->gate(from("198.51.100.7"), false)->admits());
    now += 240s;
    EXPECT_TRUE(door->gate(from("198.51.100.7"), false)->admits());
}

TEST_F(TunnelDoorTest, GuessesFromManySourcesHoldBackOnlyTheAdoptionSecretWithAGrowingBlock) {
    const auto operator_key = proven_key("203.0.113.1");
    auto spread = [&] {
        int let_in = 0;
        for (int source = 0;
             source < 1000 && guess("10.9." + std::to_string(source / 200) + "." + std::to_string(source % 200 + 1));
             ++source)
            ++let_in;
        return let_in;
    };
    EXPECT_EQ(spread(), static_cast<int>(kTunnelFailures));
    EXPECT_FALSE(secret_let_in("192.0.2.200")) << "a guess from a source that never guessed";
    // A new device's login with a token nobody can guess is not held back at all.
    EXPECT_TRUE(token_let_in("192.0.2.200"));
    auto op_gate = door->gate(from("192.0.2.200", operator_key), false);
    EXPECT_TRUE(op_gate->admits() && op_gate->admits_guessable());
    // Its failures are its own: the proven key is not counted against the tunnel.
    auto op = door->gate(from("192.0.2.200", operator_key), false);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(op->failed());
    // The block grows while the guessing goes on.
    now += 60s;
    EXPECT_TRUE(secret_let_in("192.0.2.200"));
    const auto second = now;
    EXPECT_EQ(spread(), static_cast<int>(kTunnelFailures));
    EXPECT_TRUE(token_let_in("192.0.2.201"));
    while (!secret_let_in("192.0.2.200")) now += 1s;
    EXPECT_EQ(now - second, 120s);
    // The records of sources that fell quiet go.
    now += 24h;
    door->evict();
    EXPECT_TRUE(secret_let_in("10.9.0.1"));
}

// A peer's hello counts its key's failures too, with the client port's limiter: ten wrong hellos
// from one key block that key, proven or not; the right one from another key is still let in.
TEST_F(TunnelDoorTest, APeerGateCountsTheKeysOwnFailures) {
    tunnel::EndpointId key;
    fill_random(key);
    auto first = door->gate(from("198.51.100.20", key), true);
    first->passed();
    bool blocked = false;
    for (int i = 0; i < 10; ++i) {
        auto gate = door->gate(from("198.51.100.20", key), true);
        ASSERT_TRUE(gate->admits()) << i;
        blocked = gate->failed();
    }
    EXPECT_TRUE(blocked);
    EXPECT_FALSE(door->gate(from("198.51.100.20", key), true)->admits());
    EXPECT_TRUE(door->gate(from("198.51.100.20"), true)->admits());
    // As the client port counts the key: a client login with it is blocked there too.
    const auto synth = tunnel::synth_peer_addr(key);
    EXPECT_TRUE(keys->check_auth_rate_limit(
        rpc::AuthSource(boost::asio::ip::address_v4(synth.address), std::nullopt, tunnel::endpoint_id_text(key))));
}

}  // namespace
}  // namespace velk::tunnel_link
