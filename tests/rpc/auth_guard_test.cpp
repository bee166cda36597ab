#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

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

// Sources that share an address: the accounts of one host (its loopback address), and tunnel
// clients, whose synthetic address is a short hash of the endpoint id they pick (one that knows
// another's id can find a key of the same address). Each one's failures block it alone, and one's
// success clears nobody else's record.
TEST_F(RateLimiterTest, SourcesThatShareAnAddressAreBlockedApart) {
    struct Case {
        const char* what;
        AuthSource guesser;
        std::vector<AuthSource> others;
    };
    const auto loopback = make_address("127.0.0.1"), synthetic = make_address("246.1.2.3");
    const std::string key_a(64, 'a'), key_b(64, 'b');
    const std::vector<Case> cases{
        {"accounts of one host", AuthSource(loopback, 1001), {AuthSource(loopback, 0), AuthSource(loopback)}},
        {"tunnel clients of one synthetic address",
         AuthSource(synthetic, std::nullopt, key_a),
         {AuthSource(synthetic, std::nullopt, key_b), AuthSource(make_address("246.1.2.4"), std::nullopt, key_b)}},
        {"pages of one browser, and the clients that name no origin",
         AuthSource(loopback, 1001, std::nullopt, "http://evil.example"),
         {AuthSource(loopback, 1001), AuthSource(loopback, 1001, std::nullopt, "http://localhost:9179"),
          AuthSource(loopback, 1001, std::nullopt, "http://evil.example:8080"),
          AuthSource(loopback, 1001, std::nullopt, "https://evil.example")}},
    };
    for (const auto& c : cases) {
        AuthRateLimiter fresh{10, 60, 300, [this] { return now; }};
        for (int i = 0; i < 12; ++i) fresh.record_auth_failure(c.guesser);
        EXPECT_TRUE(fresh.check_auth_rate_limit(c.guesser)) << c.what;
        for (const auto& other : c.others) {
            EXPECT_FALSE(fresh.check_auth_rate_limit(other)) << c.what;
            fresh.record_auth_success(other);
        }
        EXPECT_TRUE(fresh.check_auth_rate_limit(c.guesser)) << c.what;
    }
}

// A client that names a new origin for every guess is held as well: the failures of all the
// origins of one place, past three times the limit of one, block each of its origins but those
// that signed in there before. One page alone never gets that far, and the clients that name no
// origin are never held by it.
TEST_F(RateLimiterTest, OriginsOfOnePlaceAreHeldTogetherButThoseThatSignedInBefore) {
    const AuthSource place(ip, 1001);
    const auto page = [&](const std::string& origin) { return AuthSource(ip, 1001, std::nullopt, origin); };
    limiter.record_auth_success(page("http://127.0.0.1:9179"));
    for (int i = 0; i < 29; ++i) EXPECT_FALSE(limiter.record_auth_failure(page("http://o" + std::to_string(i))));
    EXPECT_FALSE(limiter.check_auth_rate_limit(page("http://fresh.example")));
    EXPECT_TRUE(limiter.record_auth_failure(page("http://o29")));
    EXPECT_TRUE(limiter.check_auth_rate_limit(page("http://fresh.example")));
    const auto wait = limiter.blocked_for(page("http://fresh.example"));
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, std::chrono::seconds(300));
    EXPECT_FALSE(limiter.check_auth_rate_limit(page("http://127.0.0.1:9179")));
    EXPECT_FALSE(limiter.check_auth_rate_limit(place));
    EXPECT_FALSE(limiter.check_auth_rate_limit(AuthSource(ip, 1002, std::nullopt, "http://fresh.example")));
    // The block over, an eviction keeps the origins that signed in: held together again, they still pass.
    now += 3599s;
    limiter.evict_stale_auth_entries();
    EXPECT_FALSE(limiter.check_auth_rate_limit(page("http://fresh.example")));
    for (int i = 0; i < 30; ++i) limiter.record_auth_failure(page("http://p" + std::to_string(i)));
    EXPECT_TRUE(limiter.check_auth_rate_limit(page("http://fresh.example")));
    EXPECT_FALSE(limiter.check_auth_rate_limit(page("http://127.0.0.1:9179")));
    // One origin's own limit holds whatever the others did, and its wait rounds up.
    for (int i = 0; i < 10; ++i) limiter.record_auth_failure(page("http://127.0.0.1:9179"));
    now += 500ms;
    EXPECT_EQ(limiter.blocked_for(page("http://127.0.0.1:9179")), std::chrono::seconds(300));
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

// A limiter with a growing block (the relay tunnel's): each block that follows the last before
// the source kept quiet for the longest block lasts twice as long, up to it; a quiet source
// starts again at the first block, and the records go only once they can lengthen no block.
TEST_F(RateLimiterTest, BlocksGrowWhileTheGuessingGoesOnAndShrinkOnceItStops) {
    AuthRateLimiter growing{10, 60, 60, [this] { return now; }, 3600};
    auto trip = [&] {
        for (int i = 0; i < 10; ++i) growing.record_auth_failure(ip);
        return now;
    };
    // How long each block lasts when the source trips the limit again as soon as it may.
    std::vector<long> lengths;
    for (int block = 0; block < 8; ++block) {
        const auto started = trip();
        EXPECT_TRUE(growing.check_auth_rate_limit(ip)) << block;
        while (growing.check_auth_rate_limit(ip)) now += 1s;
        lengths.push_back(std::chrono::duration_cast<std::chrono::seconds>(now - started).count());
    }
    EXPECT_EQ(lengths, (std::vector<long>{60, 120, 240, 480, 960, 1920, 3600, 3600}));
    // Quiet for less than the longest block: the next block is still the longest.
    now += 3599s;
    auto started = trip();
    while (growing.check_auth_rate_limit(ip)) now += 1s;
    EXPECT_EQ(now - started, 3600s);
    // Quiet for as long as that: the first block again.
    now += 3600s;
    started = trip();
    while (growing.check_auth_rate_limit(ip)) now += 1s;
    EXPECT_EQ(now - started, 60s);
    // Kept while it could lengthen a block; evicted once it cannot.
    trip();
    now += 60s + 3599s;
    growing.evict_stale_auth_entries();
    trip();
    EXPECT_TRUE(growing.check_auth_rate_limit(ip));
    now += 120s;
    EXPECT_TRUE(growing.check_auth_rate_limit(ip)) << "a record evicted too early forgot the strike";
    now += 3600s + 120s;
    growing.evict_stale_auth_entries();
    started = trip();
    while (growing.check_auth_rate_limit(ip)) now += 1s;
    EXPECT_EQ(now - started, 60s);
}

// Without a longest block every block is as long as the first, as on the client port.
TEST_F(RateLimiterTest, WithoutGrowthEveryBlockIsTheSame) {
    for (int block = 0; block < 4; ++block) {
        const auto started = now;
        for (int i = 0; i < 10; ++i) limiter.record_auth_failure(ip);
        while (limiter.check_auth_rate_limit(ip)) now += 1s;
        EXPECT_EQ(now - started, 300s) << block;
    }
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
