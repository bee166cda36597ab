#include "daemon/core/daemon_memory.hpp"

namespace velk {

DaemonMemory::DaemonMemory(MemoryShares shares)
    : shares_(shares),
      total_(MemoryBudget::make("daemon", shares.total)),
      clients_(MemoryBudget::make("clients", shares.clients, total_)),
      scoped_(MemoryBudget::make("session tokens", shares.scoped, clients_)),
      viewers_(MemoryBudget::make("viewers", shares.viewers, total_)),
      peers_(MemoryBudget::make("peers", shares.peers, total_)),
      builds_(MemoryBudget::make("history", shares.builds, total_)) {}

std::shared_ptr<MemoryBudget> DaemonMemory::account(const std::string& account) {
    std::lock_guard lock(mutex_);
    std::erase_if(accounts_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = accounts_[account];
    if (auto held = slot.lock()) return held;
    auto made = MemoryBudget::make("account " + account, shares_.account, scoped_);
    slot = made;
    return made;
}

std::shared_ptr<MemoryBudget> DaemonMemory::connection(const std::shared_ptr<MemoryBudget>& principal,
                                                       bool scoped) const {
    return MemoryBudget::make("connection", scoped ? shares_.scoped_connection : shares_.connection, principal);
}

std::shared_ptr<MemoryBudget> DaemonMemory::peer(const std::string& name) const {
    return MemoryBudget::make("peer " + name, shares_.peer, peers_);
}

}  // namespace velk
