#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "daemon/rpc/auth.hpp"

namespace velk::rpc {
namespace {

using boost::asio::ip::make_address;
using namespace std::chrono_literals;

TEST(ConstantTimeEq, Table) {
    struct Case {
        std::string presented, expected;
        bool equal;
    };
    for (const auto& c : std::vector<Case>{{"abc", "abc", true},
                                           {"abd", "abc", false},
                                           {"ab", "abc", false},
                                           {"abcd", "abc", false},
                                           {"", "", true},
                                           {"x", "", false},
                                           {"", "x", false},
                                           {std::string("a\0b", 3), std::string("a\0b", 3), true}}) {
        EXPECT_EQ(constant_time_eq(c.presented, c.expected), c.equal) << c.presented << " vs " << c.expected;
    }
}

class RateLimiterTest : public ::testing::Test {
protected:
    AuthRateLimiter::Clock::time_point now = AuthRateLimiter::Clock::time_point{} + 1000h;
    AuthRateLimiter limiter{10, 60, 300, [this] { return now; }};
    boost::asio::ip::address ip = make_address("192.0.2.7");
};

TEST_F(RateLimiterTest, TenthFailureWithinWindowBlocksUntilBlockEndsFromFirstFailure) {
    auto first = now;
    for (int i = 1; i <= 9; ++i) {
        EXPECT_FALSE(limiter.record_auth_failure(ip)) << i;
        now += 5s;
        EXPECT_FALSE(limiter.check_auth_rate_limit(ip));
    }
    EXPECT_TRUE(limiter.record_auth_failure(ip));
    EXPECT_TRUE(limiter.check_auth_rate_limit(ip));
    now = first + 299s;
    EXPECT_TRUE(limiter.check_auth_rate_limit(ip));
    now = first + 300s;  // exactly the block duration: no longer blocked
    EXPECT_FALSE(limiter.check_auth_rate_limit(ip));
    // The next failure finds the window over and starts counting again.
    EXPECT_FALSE(limiter.record_auth_failure(ip));
    EXPECT_FALSE(limiter.check_auth_rate_limit(ip));
}

// The accounts of one host share its address: each one's failures block it alone, and an
// account's success clears nobody else's record.
TEST_F(RateLimiterTest, TheAccountsOfOneAddressAreBlockedApart) {
    const auto loopback = make_address("127.0.0.1");
    const AuthSource guesser(loopback, 1001), operator_tool(loopback, 0), unnamed(loopback);
    for (int i = 0; i < 10; ++i) limiter.record_auth_failure(guesser);
    EXPECT_TRUE(limiter.check_auth_rate_limit(guesser));
    EXPECT_FALSE(limiter.check_auth_rate_limit(operator_tool));
    EXPECT_FALSE(limiter.check_auth_rate_limit(unnamed));
    limiter.record_auth_success(operator_tool);
    EXPECT_TRUE(limiter.check_auth_rate_limit(guesser));
}

TEST_F(RateLimiterTest, FailuresAWindowApartNeverAccumulate) {
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(limiter.record_auth_failure(ip));
        now += 60s;
    }
    EXPECT_FALSE(limiter.check_auth_rate_limit(ip));
}

TEST_F(RateLimiterTest, SuccessClearsRecordAndOtherAddressesAreIndependent) {
    for (int i = 0; i < 10; ++i) limiter.record_auth_failure(ip);
    auto other = make_address("192.0.2.8");
    EXPECT_FALSE(limiter.check_auth_rate_limit(other));
    EXPECT_TRUE(limiter.check_auth_rate_limit(ip));
    limiter.record_auth_success(ip);
    EXPECT_FALSE(limiter.check_auth_rate_limit(ip));
    // IPv4 and its IPv4-mapped IPv6 form are different keys.
    for (int i = 0; i < 10; ++i) limiter.record_auth_failure(ip);
    EXPECT_FALSE(limiter.check_auth_rate_limit(make_address("::ffff:192.0.2.7")));
}

TEST_F(RateLimiterTest, WhitelistExemptsAndLiftsBlock) {
    for (int i = 0; i < 10; ++i) limiter.record_auth_failure(ip);
    ASSERT_TRUE(limiter.check_auth_rate_limit(ip));
    limiter.set_auth_peer_whitelist({ip});
    EXPECT_TRUE(limiter.is_whitelisted_peer(ip));
    EXPECT_FALSE(limiter.check_auth_rate_limit(ip));
    EXPECT_FALSE(limiter.record_auth_failure(ip));
    limiter.set_auth_peer_whitelist({});
    EXPECT_TRUE(limiter.check_auth_rate_limit(ip));  // the old record comes back into force
}

// A tunnel client that guesses tokens with a fresh key, hence a fresh synthetic address, per
// attempt: the failures add up across addresses, and only keys that logged in this run pass.
TEST_F(RateLimiterTest, TunnelGuessesWithFreshKeysShareOneBlock) {
    auto tunnel = [](int i) { return make_address("246.0.0." + std::to_string(i)); };
    const auto known = tunnel(200);
    limiter.record_auth_success(known);
    const auto first = now;
    for (int i = 1; i <= 9; ++i) EXPECT_FALSE(limiter.record_auth_failure(tunnel(i))) << i;
    EXPECT_TRUE(limiter.record_auth_failure(tunnel(10)));
    EXPECT_TRUE(limiter.check_auth_rate_limit(tunnel(11))) << "a new key is blocked too";
    EXPECT_FALSE(limiter.check_auth_rate_limit(known)) << "a key that logged in keeps its access";
    EXPECT_FALSE(limiter.check_auth_rate_limit(ip)) << "client-port addresses are not affected";
    // A known key's failures after the window neither lift nor extend the shared block.
    now = first + 120s;
    EXPECT_FALSE(limiter.record_auth_failure(known));
    EXPECT_TRUE(limiter.check_auth_rate_limit(tunnel(12)));
    now = first + 300s;
    EXPECT_FALSE(limiter.check_auth_rate_limit(tunnel(12)));
    // Client-port addresses never feed the shared bucket.
    for (int i = 0; i < 10; ++i) limiter.record_auth_failure(make_address("192.0.2." + std::to_string(100 + i)));
    EXPECT_FALSE(limiter.check_auth_rate_limit(tunnel(13)));
}

TEST(CollectPeerIps, Table) {
    auto ips = collect_peer_ips({"10.0.0.5:7777", "[fd00::5]:7777", "10.0.0.6", "peer.example:9179", "fd00::7"});
    EXPECT_EQ(ips.size(), 3u);
    EXPECT_TRUE(ips.contains(make_address("10.0.0.5")));
    EXPECT_TRUE(ips.contains(make_address("fd00::5")));
    EXPECT_TRUE(ips.contains(make_address("10.0.0.6")));
}

}  // namespace
}  // namespace velk::rpc
