#pragma once
// What a login or a peer hello through the relay tunnel must get past. A tunnel client proves
// its key (TLS), but a key costs nothing: counted by key alone, a guesser with a fresh key for
// every attempt is never stopped. So failures count by key (with the client port's limiter, as
// there), by the source the relay sees the packets come from (every key of it together), and
// for the whole tunnel, both with a block that grows while the guessing goes on. The tunnel-wide
// block, which guessers rotating their sources raise, holds back only what a guess could find (the
// adoption secret): a login with the daemon's token, the cluster token or a session token, and
// every peer hello (the cluster token), pass it at once. A key that once logged in or said a good
// hello has shown it holds a credential: only its own failures count against it, so guessers
// elsewhere, or behind the same address, cannot lock it out. The lines a flood of attempts
// writes are damped per source.
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "daemon/core/damped_lines.hpp"
#include "daemon/net/login_gate.hpp"
#include "daemon/rpc/auth.hpp"
#include "tunnel/tunnel_endpoint.hpp"

namespace velk::tunnel_link {

// Failures of keys not proven, per source: 30 within a minute block the source for 5 minutes,
// twice as long for every block that follows within an hour of the last, up to an hour.
inline constexpr std::uint32_t kSourceFailures = 30;
// And through the whole tunnel: 60 within a minute block the adoption secret's logins of every
// key not proven for a minute, then 2, 4, ... up to 60 minutes while it goes on.
inline constexpr std::uint32_t kTunnelFailures = 60;
// Keys remembered as proven; the oldest is forgotten past that.
inline constexpr std::size_t kProvenKeys = 4096;

class TunnelDoor : public std::enable_shared_from_this<TunnelDoor> {
public:
    // `keys`: the client port's limiter, where each key's failures are counted.
    explicit TunnelDoor(std::shared_ptr<rpc::AuthRateLimiter> keys,
                        rpc::AuthRateLimiter::Now now = rpc::AuthRateLimiter::Clock::now);

    // The gate of one connection. `count_key`: it counts the key's own failures too (a peer's
    // hello); a client login counts them where the client port counts its own.
    std::shared_ptr<net::LoginGate> gate(const tunnel::TunnelConnection& connection, bool count_key);
    // Drops the records too old to block again.
    void evict();

private:
    class Gate;
    bool proven(const std::string& key);
    void prove(const std::string& key);

    std::shared_ptr<rpc::AuthRateLimiter> keys_;
    rpc::AuthRateLimiter sources_;
    rpc::AuthRateLimiter everyone_;
    std::shared_ptr<DampedLines> lines_;
    std::mutex mutex_;
    std::unordered_set<std::string> proven_;
    std::deque<std::string> proven_order_;  // oldest first
};

}  // namespace velk::tunnel_link
