/*
 * Tracks the connections that have not authenticated and makes room for a new one by shedding the
 * oldest. `admit` gives each an id from a rising counter and a ticket, whose release or
 * destruction takes the entry out again. `entries_` and `by_address_` hold the same ids and change
 * together under the mutex. Shedders run only after the mutex is unlocked, because one that drops
 * its ticket comes back to `remove`, which locks it again.
 */
#include "daemon/net/pre_auth_budget.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace velk::net {

PreAuthLimits pre_auth_limits_for(std::uint64_t descriptors) {
    PreAuthLimits limits;
    // A quarter of the descriptors, held between 16 and the default total of 1024: 1000 gives 250,
    // 65536 gives 1024, and 40 gives 16, not 10.
    limits.total = static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptors / 4, 16, limits.total));
    limits.per_address = std::min(limits.per_address, limits.total);
    return limits;
}

std::shared_ptr<PreAuthBudget> PreAuthBudget::create(PreAuthLimits limits) {
    return std::shared_ptr<PreAuthBudget>(new PreAuthBudget(limits));
}

PreAuthBudget::Ticket::~Ticket() { release(); }

void PreAuthBudget::Ticket::set_shedder(std::function<void()> shed) {
    if (auto b = budget_.lock()) b->set_shedder(id_, std::move(shed));
}

void PreAuthBudget::Ticket::release() {
    if (auto b = budget_.lock()) b->remove(id_);
    // With the pointer gone, a second release, such as the destructor's after an explicit one,
    // does nothing.
    budget_.reset();
}

// Call with the mutex held. The ticket may outlive the entry; its later release then finds no
// entry and only clears a pending id.
std::function<void()> PreAuthBudget::take_locked(std::uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return {};
    auto shed = std::move(it->second.shed);
    if (!shed) pending_shed_.insert(id);  // its shedder runs as soon as it is set
    auto a = by_address_.find(it->second.address);
    if (a != by_address_.end()) {
        a->second.erase(id);
        if (a->second.empty()) by_address_.erase(a);
    }
    entries_.erase(it);
    ++shed_total_;
    return shed;
}

void PreAuthBudget::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    pending_shed_.erase(id);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    auto a = by_address_.find(it->second.address);
    if (a != by_address_.end()) {
        a->second.erase(id);
        if (a->second.empty()) by_address_.erase(a);
    }
    entries_.erase(it);
}

void PreAuthBudget::set_shedder(std::uint64_t id, std::function<void()> shed) {
    {
        std::lock_guard lock(mutex_);
        // A pending id was already shed, so its shedder runs below on the caller's thread. An id
        // found in neither container has left the budget, and its shedder is dropped.
        if (pending_shed_.erase(id) == 0) {
            auto it = entries_.find(id);
            if (it != entries_.end()) it->second.shed = std::move(shed);
            return;
        }
    }
    if (shed) shed();  // shed while it had no way to be closed yet
}

std::unique_ptr<PreAuthBudget::Ticket> PreAuthBudget::admit(const boost::asio::ip::address& address) {
    std::vector<std::function<void()>> to_shed;
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        auto oldest_of_address = [&]() -> std::optional<std::uint64_t> {
            auto it = by_address_.find(address);
            if (it == by_address_.end() || it->second.size() < limits_.per_address) return std::nullopt;
            return *it->second.begin();
        };
        // The address cap goes first because shedding there can also satisfy the total: with 1024
        // waiting, 64 of them from this address, its oldest goes, 1023 remain and no other address
        // loses a connection. A cap of 0 means no limit.
        while (limits_.per_address > 0) {
            auto victim = oldest_of_address();
            if (!victim) break;
            if (auto s = take_locked(*victim)) to_shed.push_back(std::move(s));
        }
        while (limits_.total > 0 && entries_.size() >= limits_.total) {
            if (auto s = take_locked(entries_.begin()->first)) to_shed.push_back(std::move(s));
        }
        id = ++next_id_;
        entries_.emplace(id, Entry{address, {}});
        by_address_[address].insert(id);
    }
    for (auto& s : to_shed) s();
    return std::unique_ptr<Ticket>(new Ticket(weak_from_this(), id));
}

bool PreAuthBudget::shed_oldest() {
    std::function<void()> shed;
    {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) return false;
        shed = take_locked(entries_.begin()->first);
    }
    if (shed) shed();
    // True even when the entry had no shedder yet; its closing then waits for `set_shedder`.
    return true;
}

std::size_t PreAuthBudget::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t PreAuthBudget::count(const boost::asio::ip::address& address) const {
    std::lock_guard lock(mutex_);
    auto it = by_address_.find(address);
    return it == by_address_.end() ? 0 : it->second.size();
}

std::uint64_t PreAuthBudget::shed_total() const {
    std::lock_guard lock(mutex_);
    return shed_total_;
}

}  // namespace velk::net
