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
    boost::hash_combine(seed, s.origin.has_value());
    if (s.origin) boost::hash_combine(seed, *s.origin);
    return seed;
}

AuthSource auth_source(const boost::asio::ip::tcp::endpoint& peer,
                       const std::optional<boost::asio::ip::tcp::endpoint>& local, std::optional<std::string> key,
                       std::optional<std::string_view> origin) {
    std::optional<std::string> page;
    if (origin) page = std::string(origin->substr(0, kOriginKeyLength));
    AuthSource source(peer.address(), std::nullopt, std::move(key), std::move(page));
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

std::optional<AuthRateLimiter::Clock::duration> AuthRateLimiter::remaining(const FailureRecord& rec,
                                                                           std::uint32_t limit,
                                                                           Clock::time_point now) const {
    const auto passed = now - rec.window_start;
    if (rec.failure_count < limit || passed >= block_for(rec)) return std::nullopt;
    return block_for(rec) - passed;
}

bool AuthRateLimiter::count_failure(FailureRecord& rec, std::uint32_t limit, Clock::time_point now) const {
    if (rec.failure_count == 0 || now - rec.window_start >= window_) {
        // Quiet for as long as the longest block: the next block is the first again.
        const bool quiet = rec.strikes == 0 || now - rec.blocked_until >= longest_block_;
        rec = FailureRecord{0, now, quiet ? 0 : rec.strikes, rec.blocked_until};
    }
    ++rec.failure_count;
    if (rec.failure_count == limit) {
        ++rec.strikes;
        rec.blocked_until = rec.window_start + block_for(rec);
    }
    return rec.failure_count >= limit;
}

namespace {

AuthSource without_origin(const AuthSource& source) {
    AuthSource place = source;
    place.origin.reset();
    return place;
}

bool signed_in_before(const std::vector<std::string>& signed_in, const std::string& origin) {
    return std::find(signed_in.begin(), signed_in.end(), origin) != signed_in.end();
}

}  // namespace

std::optional<AuthRateLimiter::Clock::duration> AuthRateLimiter::remaining_for(const AuthSource& source,
                                                                               Clock::time_point now) const {
    if (auto it = failures_.find(source); it != failures_.end())
        if (auto left = remaining(it->second, max_failures_, now)) return left;
    if (!source.origin) return std::nullopt;
    auto it = origins_.find(without_origin(source));
    if (it == origins_.end() || signed_in_before(it->second.signed_in, *source.origin)) return std::nullopt;
    return remaining(it->second.failures, max_failures_ * kOriginsFactor, now);
}

bool AuthRateLimiter::check_auth_rate_limit(const AuthSource& source) { return blocked_for(source).has_value(); }

std::optional<std::chrono::seconds> AuthRateLimiter::blocked_for(const AuthSource& source) {
    const auto& ip = source.ip;
    if (is_whitelisted_peer(ip)) return std::nullopt;
    std::lock_guard lock(failures_mutex_);
    const auto now = now_();
    const auto left = remaining_for(source, now);
    if (!left) return std::nullopt;
    log::debug(log_target::auth, "auth blocked: IP rate-limited",
               {{"ip", ip.to_string()}, {"account", account_text(source)}, {"block_remaining_secs", secs_text(*left)}});
    // Rounded up: a client told to wait that long finds the block over.
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(*left));
}

bool AuthRateLimiter::record_auth_failure(const AuthSource& source) {
    const auto& ip = source.ip;
    if (is_whitelisted_peer(ip)) return false;
    std::lock_guard lock(failures_mutex_);
    auto now = now_();
    auto [it, inserted] = failures_.try_emplace(source, FailureRecord{0, now, 0, {}});
    auto& rec = it->second;
    count_failure(rec, max_failures_, now);
    if (source.origin) {
        auto& together = origins_.try_emplace(without_origin(source)).first->second;
        count_failure(together.failures, max_failures_ * kOriginsFactor, now);
    }
    const bool now_blocked = remaining_for(source, now).has_value();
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
        if (source.origin) {
            auto& signed_in = origins_.try_emplace(without_origin(source)).first->second.signed_in;
            std::erase(signed_in, *source.origin);
            if (signed_in.size() >= kOriginsKept) signed_in.erase(signed_in.begin());
            signed_in.push_back(*source.origin);
        }
    }
    if (removed) log::debug(log_target::auth, "auth success: cleared failure record", {{"ip", ip.to_string()}});
}

void AuthRateLimiter::evict_stale_auth_entries() {
    std::lock_guard lock(failures_mutex_);
    auto now = now_();
    // A record this old can never block again, nor lengthen a block.
    const auto stale = [&](const FailureRecord& rec) {
        return now - rec.window_start >= block_for(rec) + longest_block_;
    };
    std::size_t removed = std::erase_if(failures_, [&](const auto& entry) { return stale(entry.second); });
    // The origins that signed in stay known while their place's record is kept.
    removed += std::erase_if(
        origins_, [&](const auto& entry) { return stale(entry.second.failures) && entry.second.signed_in.empty(); });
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
