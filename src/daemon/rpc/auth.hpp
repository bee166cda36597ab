#pragma once
// Guards of client authentication: the limiter of failed attempts per source and the comparison
// of presented secrets in time that does not depend on where they differ.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velk::rpc {

// True exactly when both hold the same bytes. Visits every byte of `expected` whatever
// `presented` holds, so the time depends on the expected length only.
bool constant_time_eq(std::string_view presented, std::string_view expected);

struct IpAddressHash {
    std::size_t operator()(const boost::asio::ip::address& a) const noexcept;
};

// Where failed attempts come from: an address and, for a connection from this host, the account
// that owns the connecting socket. Every account of the host shares the loopback address: keyed
// by it alone, one account's guesses would lock all the others out. A tunnel client is known by
// its endpoint id (`key`) as well: its address is a short hash of that id. A request that names
// an Origin comes from a page in a browser, which any site the user visits can make from the
// user's own address and account: its failures are counted for that origin alone, so that a page
// blocks itself and neither the user's other pages nor the user's own clients, which name none.
struct AuthSource {
    boost::asio::ip::address ip;
    std::optional<std::uint32_t> account;
    std::optional<std::string> key;
    std::optional<std::string> origin;

    AuthSource(boost::asio::ip::address address, std::optional<std::uint32_t> owner = std::nullopt,
               std::optional<std::string> client_key = std::nullopt, std::optional<std::string> page = std::nullopt)
        : ip(std::move(address)), account(owner), key(std::move(client_key)), origin(std::move(page)) {}
    bool operator==(const AuthSource&) const = default;
};

// The most of an Origin value told apart: a browser's (scheme, host and port) is far shorter.
inline constexpr std::size_t kOriginKeyLength = 256;

struct AuthSourceHash {
    std::size_t operator()(const AuthSource& s) const noexcept;
};

// The source of a client connection with these ends (and `key`, the client's own identity where
// the transport gives one; `origin`, the Origin its request named). The account is looked up only
// for a peer of this host (a loopback address, or the address it reached this daemon at); a
// connection whose socket is gone, or that no end names, is known by its address alone.
AuthSource auth_source(const boost::asio::ip::tcp::endpoint& peer,
                       const std::optional<boost::asio::ip::tcp::endpoint>& local,
                       std::optional<std::string> key = std::nullopt,
                       std::optional<std::string_view> origin = std::nullopt);

class AuthRateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // `now` stands in for the monotonic clock in tests. With `longest_block_secs` above
    // `block_secs`, a source blocked again before it kept quiet for that long after its last
    // block is blocked twice as long each time, up to that; else every block is `block_secs`.
    AuthRateLimiter(std::uint32_t max_failures, std::uint64_t window_secs, std::uint64_t block_secs,
                    Now now = Clock::now, std::uint64_t longest_block_secs = 0);

    // Whether the source is blocked now; records nothing.
    bool check_auth_rate_limit(const AuthSource& source);
    // How long the source stays blocked (at least a second); nothing when it is not.
    std::optional<std::chrono::seconds> blocked_for(const AuthSource& source);
    // Counts one failure; true when the source is blocked after it. Whitelisted peers are exempt.
    bool record_auth_failure(const AuthSource& source);
    // Forgets the source's failures.
    void record_auth_success(const AuthSource& source);
    // Drops records too old to ever block again.
    void evict_stale_auth_entries();
    void set_auth_peer_whitelist(std::unordered_set<boost::asio::ip::address, IpAddressHash> peers);
    bool is_whitelisted_peer(const boost::asio::ip::address& ip);

    // A client that is no browser may name any origin it likes, a new one for each guess: the
    // failures of every origin from one place (address, account and key) are counted together
    // too, and past this many times the limit of one they block each origin of that place but
    // those that signed in there before (the most recent kOriginsKept of them).
    static constexpr std::uint32_t kOriginsFactor = 3;
    static constexpr std::size_t kOriginsKept = 16;

    std::uint32_t max_failures() const { return max_failures_; }

private:
    struct FailureRecord {
        std::uint32_t failure_count = 0;
        Clock::time_point window_start;
        std::uint32_t strikes = 0;        // blocks in a row, the one now counted included
        Clock::time_point blocked_until;  // the end of the last block
    };
    // A place's origins together: their failures, and those that signed in, the latest last.
    struct OriginsRecord {
        FailureRecord failures;
        std::vector<std::string> signed_in;
    };
    Clock::duration block_for(const FailureRecord& rec) const;
    std::optional<Clock::duration> remaining(const FailureRecord& rec, std::uint32_t limit,
                                             Clock::time_point now) const;
    bool count_failure(FailureRecord& rec, std::uint32_t limit, Clock::time_point now) const;
    // Under failures_mutex_.
    std::optional<Clock::duration> remaining_for(const AuthSource& source, Clock::time_point now) const;

    const std::uint32_t max_failures_;
    const Clock::duration window_;
    const Clock::duration block_duration_;
    const Clock::duration longest_block_;
    Now now_;

    std::mutex failures_mutex_;
    std::unordered_map<AuthSource, FailureRecord, AuthSourceHash> failures_;
    std::unordered_map<AuthSource, OriginsRecord, AuthSourceHash> origins_;  // keyed without the origin
    std::mutex whitelist_mutex_;
    std::unordered_set<boost::asio::ip::address, IpAddressHash> whitelist_;
};

// The peer addresses of a cluster section's `peers` and `peer_nodes[].addresses` entries: the
// host before the last ':', brackets stripped, kept only when it is an IP literal.
std::unordered_set<boost::asio::ip::address, IpAddressHash> collect_peer_ips(const std::vector<std::string>& entries);

}  // namespace velk::rpc
