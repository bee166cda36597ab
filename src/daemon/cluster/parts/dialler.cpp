#include "daemon/cluster/parts/dialler.hpp"

#include <algorithm>

namespace velk::cluster {

namespace {
// Refusals of our token by one address that count as persistent.
constexpr std::uint32_t kPersistentRejections = 3;
}  // namespace

bool Dialler::add_loop(const std::string& addr, std::shared_ptr<DialWake> wake, bool unknown_at_start) {
    std::lock_guard lock(mutex_);
    if (!dialled_.emplace(addr, std::move(wake)).second) return false;
    if (unknown_at_start) ++unanswered_first_dials_;
    return true;
}

std::shared_ptr<DialWake> Dialler::loop_of(const std::string& addr) const {
    std::lock_guard lock(mutex_);
    auto it = dialled_.find(addr);
    return it == dialled_.end() ? nullptr : it->second;
}

std::shared_ptr<DialWake> Dialler::forget(const std::string& addr) {
    std::lock_guard lock(mutex_);
    auto it = dialled_.find(addr);
    if (it == dialled_.end()) return nullptr;
    auto wake = std::move(it->second);
    dialled_.erase(it);
    return wake;
}

std::vector<std::pair<std::string, std::shared_ptr<DialWake>>> Dialler::loops() const {
    std::lock_guard lock(mutex_);
    return {dialled_.begin(), dialled_.end()};
}

bool Dialler::any_loop() const {
    std::lock_guard lock(mutex_);
    return !dialled_.empty();
}

Dialler::Turn Dialler::turn(const std::string& addr, const std::shared_ptr<DialWake>& wake) {
    std::lock_guard lock(mutex_);
    auto mine = dialled_.find(addr);
    if (mine == dialled_.end() || mine->second != wake) return Turn::ended;
    if (!own_addresses_.contains(addr)) return Turn::go_on;
    dialled_.erase(mine);
    return Turn::own_address;
}

void Dialler::dial_reached(const std::string& addr, const Uuid& peer) {
    std::lock_guard lock(mutex_);
    dial_results_[addr] = peer;
    token_rejections_.erase(addr);
}

std::optional<Uuid> Dialler::reached_at(const std::string& addr) const {
    std::lock_guard lock(mutex_);
    auto it = dial_results_.find(addr);
    return it == dial_results_.end() ? std::nullopt : std::optional(it->second);
}

void Dialler::told(const std::string& addr, const Uuid& peer) {
    std::lock_guard lock(mutex_);
    told_members_[addr] = peer;
}

std::optional<Uuid> Dialler::told_at(const std::string& addr) const {
    std::lock_guard lock(mutex_);
    auto it = told_members_.find(addr);
    return it == told_members_.end() ? std::nullopt : std::optional(it->second);
}

std::vector<std::string> Dialler::addresses_reaching(const Uuid& peer) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [addr, id] : dial_results_)
        if (id == peer) out.push_back(addr);
    return out;
}

void Dialler::own_address(const std::string& addr) {
    std::lock_guard lock(mutex_);
    own_addresses_.insert(addr);
}

std::vector<std::shared_ptr<DialWake>> Dialler::first_dial_answered() {
    std::lock_guard lock(mutex_);
    if (unanswered_first_dials_ == 0 || --unanswered_first_dials_ > 0) return {};
    return std::exchange(awaiting_first_dials_, {});
}

bool Dialler::awaits_first_dials(const std::shared_ptr<DialWake>& wake) {
    std::lock_guard lock(mutex_);
    if (unanswered_first_dials_ == 0) return false;
    awaiting_first_dials_.push_back(wake);
    return true;
}

Dialler::Rejection Dialler::token_rejected(const std::string& addr) {
    std::lock_guard lock(mutex_);
    Rejection out;
    out.count = ++token_rejections_[addr];
    // Every address this node dials has refused us three times or more.
    out.all = !dialled_.empty() && std::all_of(dialled_.begin(), dialled_.end(), [&](const auto& loop) {
        auto it = token_rejections_.find(loop.first);
        return it != token_rejections_.end() && it->second >= kPersistentRejections;
    });
    if (out.all) dialled_.erase(addr);
    return out;
}

void Dialler::set_tunnel_dialer(TunnelDial dial) {
    std::lock_guard lock(mutex_);
    tunnel_dial_ = std::move(dial);
}

Dialler::TunnelDial Dialler::tunnel_dialer() const {
    std::lock_guard lock(mutex_);
    return tunnel_dial_;
}

void Dialler::relay_hint(const std::string& endpoint_id, const std::string& relay_url) {
    std::lock_guard lock(mutex_);
    relay_hints_[endpoint_id] = relay_url;
}

std::optional<std::string> Dialler::relay_hint(const std::string& endpoint_id) const {
    std::lock_guard lock(mutex_);
    auto it = relay_hints_.find(endpoint_id);
    return it == relay_hints_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::string> Dialler::last_failure(const std::string& addr) const {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(addr);
    return it == failures_.end() ? std::nullopt : std::optional(it->second);
}

void Dialler::note_failure(const std::string& addr, std::optional<std::string> why) {
    std::lock_guard lock(mutex_);
    if (why)
        failures_[addr] = std::move(*why);
    else
        failures_.erase(addr);
}

}  // namespace velk::cluster
