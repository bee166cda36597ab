#include "daemon/tunnel_link/tunnel_door.hpp"

#include "tunnel/pending_handshakes.hpp"

namespace velk::tunnel_link {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kWindowSecs = 60;
constexpr std::uint64_t kSourceBlockSecs = 300;
constexpr std::uint64_t kTunnelBlockSecs = 60;
constexpr std::uint64_t kLongestBlockSecs = 3600;
constexpr auto kLineInterval = 10s;

// The one record of the whole tunnel.
const rpc::AuthSource kEveryone{asio::ip::address_v4::any(), std::nullopt, std::string("tunnel")};

}  // namespace

class TunnelDoor::Gate final : public net::LoginGate {
public:
    Gate(std::shared_ptr<TunnelDoor> door, const tunnel::TunnelConnection& c, bool count_key)
        : door_ptr_(std::move(door)),
          door_(*door_ptr_),
          key_(tunnel::endpoint_id_text(c.remote)),
          as_key_(asio::ip::address_v4(tunnel::synth_peer_addr(c.remote).address), std::nullopt, key_),
          source_(tunnel::source_prefix(c.source)),
          count_key_(count_key) {}

    bool admits() override {
        if (count_key_ && door_.keys_->check_auth_rate_limit(as_key_)) return false;
        if (door_.proven(key_)) return true;
        return !door_.sources_.check_auth_rate_limit(source_);
    }

    bool admits_guessable() override { return door_.proven(key_) || !door_.everyone_.check_auth_rate_limit(kEveryone); }

    bool failed() override {
        bool blocked = count_key_ && door_.keys_->record_auth_failure(as_key_);
        if (door_.proven(key_)) return blocked;
        blocked = door_.sources_.record_auth_failure(source_) || blocked;
        return door_.everyone_.record_auth_failure(kEveryone) || blocked;
    }

    void passed() override {
        if (count_key_) door_.keys_->record_auth_success(as_key_);
        door_.prove(key_);
    }

    void report(const asio::any_io_executor& executor, std::string_view what,
                std::function<void(std::size_t count)> write) override {
        door_.lines_->note(executor, source_.ip.to_string() + " " + std::string(what), std::move(write));
    }

private:
    const std::shared_ptr<TunnelDoor> door_ptr_;
    TunnelDoor& door_;
    const std::string key_;
    const rpc::AuthSource as_key_;  // as the client port knows a tunnel client
    const rpc::AuthSource source_;
    const bool count_key_;
};

TunnelDoor::TunnelDoor(std::shared_ptr<rpc::AuthRateLimiter> keys, rpc::AuthRateLimiter::Now now)
    : keys_(std::move(keys)),
      sources_(kSourceFailures, kWindowSecs, kSourceBlockSecs, now, kLongestBlockSecs),
      everyone_(kTunnelFailures, kWindowSecs, kTunnelBlockSecs, now, kLongestBlockSecs),
      lines_(std::make_shared<DampedLines>(kLineInterval)) {}

std::shared_ptr<net::LoginGate> TunnelDoor::gate(const tunnel::TunnelConnection& connection, bool count_key) {
    return std::make_shared<Gate>(shared_from_this(), connection, count_key);
}

void TunnelDoor::evict() {
    sources_.evict_stale_auth_entries();
    everyone_.evict_stale_auth_entries();
}

bool TunnelDoor::proven(const std::string& key) {
    std::lock_guard lock(mutex_);
    return proven_.contains(key);
}

void TunnelDoor::prove(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (!proven_.insert(key).second) return;
    proven_order_.push_back(key);
    if (proven_order_.size() > kProvenKeys) {
        proven_.erase(proven_order_.front());
        proven_order_.pop_front();
    }
}

}  // namespace velk::tunnel_link
