#include "daemon/rpc/auth.hpp"

#include <boost/functional/hash.hpp>

#include <algorithm>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "platform/socket_owner.hpp"

namespace velk::rpc {

namespace {

std::string secs_text(std::chrono::steady_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string account_text(const AuthSource& s) { return s.account ? std::to_string(*s.account) : "unknown"; }

boost::asio::ip::address unmapped(const boost::asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a;
}
}  // namespace

std::size_t AuthSourceHash::operator()(const AuthSource& s) const noexcept {
    std::size_t seed = IpAddressHash{}(s.ip);
    boost::hash_combine(seed, s.account ? static_cast<std::size_t>(*s.account) + 1 : 0);
    if (s.key) boost::hash_combine(seed, *s.key);
    boost::hash_combine(seed, s.browser);
    return seed;
}

AuthSource auth_source(const boost::asio::ip::tcp::endpoint& peer,
                       const std::optional<boost::asio::ip::tcp::endpoint>& local, std::optional<std::string> key,
                       bool browser) {
    AuthSource source(peer.address(), std::nullopt, std::move(key), browser);
    if (!local) return source;
    const auto from = unmapped(peer.address());
    if (!from.is_loopback() && from != unmapped(local->address())) return source;
    const auto client = platform::TcpEnd::from(peer.data());
    const auto daemon = platform::TcpEnd::from(local->data());
    if (client && daemon) source.account = platform::tcp_socket_owner(*client, *daemon);
    return source;
}

bool constant_time_eq(std::string_view presented, std::string_view expected) {
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i < presented.size())
            diff |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(expected[i]);
        else
            diff |= 0xFF;
    }
    return presented.size() == expected.size() && diff == 0;
}

std::size_t IpAddressHash::operator()(const boost::asio::ip::address& a) const noexcept {
    std::size_t seed = a.is_v6() ? 6 : 4;
    if (a.is_v6()) {
        auto b = a.to_v6().to_bytes();
        boost::hash_range(seed, b.begin(), b.end());
        boost::hash_combine(seed, a.to_v6().scope_id());
    } else {
        boost::hash_combine(seed, a.to_v4().to_uint());
    }
    return seed;
}

AuthRateLimiter::AuthRateLimiter(std::uint32_t max_failures, std::uint64_t window_secs, std::uint64_t block_secs,
                                 Now now, std::uint64_t longest_block_secs)
    : max_failures_(max_failures),
      window_(std::chrono::seconds(window_secs)),
      block_duration_(std::chrono::seconds(block_secs)),
      longest_block_(std::chrono::seconds(std::max(block_secs, longest_block_secs))),
      now_(std::move(now)) {}

AuthRateLimiter::Clock::duration AuthRateLimiter::block_for(const FailureRecord& rec) const {
    auto block = block_duration_;
    for (std::uint32_t i = 1; i < rec.strikes && block < longest_block_; ++i) block *= 2;
    return std::min(block, longest_block_);
}

bool AuthRateLimiter::blocked(const FailureRecord& rec, Clock::time_point now) const {
    return rec.failure_count >= max_failures_ && now - rec.window_start < block_for(rec);
}

bool AuthRateLimiter::count_failure(FailureRecord& rec, Clock::time_point now) const {
    if (rec.failure_count == 0 || now - rec.window_start >= window_) {
        // Quiet for as long as the longest block: the next block is the first again.
        const bool quiet = rec.strikes == 0 || now - rec.blocked_until >= longest_block_;
        rec = FailureRecord{0, now, quiet ? 0 : rec.strikes, rec.blocked_until};
    }
    ++rec.failure_count;
    if (rec.failure_count == max_failures_) {
        ++rec.strikes;
        rec.blocked_until = rec.window_start + block_for(rec);
    }
    return rec.failure_count >= max_failures_;
}

bool AuthRateLimiter::check_auth_rate_limit(const AuthSource& source) {
    const auto& ip = source.ip;
    if (is_whitelisted_peer(ip)) return false;
    std::lock_guard lock(failures_mutex_);
    const auto now = now_();
    auto it = failures_.find(source);
    if (it == failures_.end() || !blocked(it->second, now)) return false;
    log::debug(log_target::auth, "auth blocked: IP rate-limited",
               {{"ip", ip.to_string()},
                {"account", account_text(source)},
                {"failure_count", it->second.failure_count},
                {"block_remaining_secs", secs_text(block_for(it->second) - (now - it->second.window_start))}});
    return true;
}

bool AuthRateLimiter::record_auth_failure(const AuthSource& source) {
    const auto& ip = source.ip;
    if (is_whitelisted_peer(ip)) return false;
    std::lock_guard lock(failures_mutex_);
    auto now = now_();
    auto [it, inserted] = failures_.try_emplace(source, FailureRecord{0, now});
    auto& rec = it->second;
    const bool now_blocked = count_failure(rec, now);
    log::debug(log_target::auth, "auth failure recorded",
               {{"ip", ip.to_string()},
                {"account", account_text(source)},
                {"failure_count", rec.failure_count},
                {"max_failures", max_failures_},
                {"now_blocked", now_blocked}});
    return now_blocked;
}

void AuthRateLimiter::record_auth_success(const AuthSource& source) {
    const auto& ip = source.ip;
    bool removed;
    {
        std::lock_guard lock(failures_mutex_);
        removed = failures_.erase(source) > 0;
    }
    if (removed) log::debug(log_target::auth, "auth success: cleared failure record", {{"ip", ip.to_string()}});
}

void AuthRateLimiter::evict_stale_auth_entries() {
    std::lock_guard lock(failures_mutex_);
    auto now = now_();
    // A record this old can never block again, nor lengthen a block.
    std::size_t removed = std::erase_if(failures_, [&](const auto& entry) {
        return now - entry.second.window_start >= block_for(entry.second) + longest_block_;
    });
    if (removed > 0) log::debug(log_target::auth, "evicted stale auth rate-limit entries", {{"removed", removed}});
}

void AuthRateLimiter::set_auth_peer_whitelist(std::unordered_set<boost::asio::ip::address, IpAddressHash> peers) {
    std::lock_guard lock(whitelist_mutex_);
    if (peers == whitelist_) return;
    log::info(log_target::auth, "auth rate-limiter peer whitelist updated", {{"count", peers.size()}});
    whitelist_ = std::move(peers);
}

bool AuthRateLimiter::is_whitelisted_peer(const boost::asio::ip::address& ip) {
    std::lock_guard lock(whitelist_mutex_);
    return whitelist_.contains(ip);
}

std::unordered_set<boost::asio::ip::address, IpAddressHash> collect_peer_ips(const std::vector<std::string>& entries) {
    std::unordered_set<boost::asio::ip::address, IpAddressHash> out;
    for (const auto& entry : entries) {
        std::string_view host = entry;
        if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
        while (!host.empty() && host.front() == '[') host.remove_prefix(1);
        while (!host.empty() && host.back() == ']') host.remove_suffix(1);
        boost::system::error_code ec;
        auto addr = boost::asio::ip::make_address(std::string(host), ec);
        if (!ec) out.insert(addr);
    }
    return out;
}

}  // namespace velk::rpc
