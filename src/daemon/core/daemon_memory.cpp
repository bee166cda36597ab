#include "daemon/core/daemon_memory.hpp"

namespace velk {

DaemonMemory::DaemonMemory(MemoryShares shares)
    : shares_(shares),
      total_(MemoryBudget::make("daemon", shares.total())),
      clients_(MemoryBudget::make("clients", shares.clients, total_)),
      scoped_(MemoryBudget::make("session tokens", shares.scoped, clients_)),
      viewers_(MemoryBudget::make("viewers", shares.viewers, total_)),
      peers_(MemoryBudget::make("peers", shares.peers, total_)),
      builds_(MemoryBudget::make("history", shares.builds, total_)),
      firsts_(MemoryBudget::make("first messages", shares.firsts)),
      oversize_(OversizeRoom::make(MemoryBudget::make("oversize", shares.oversize, total_))) {
    total_->keep_oversize(oversize_);
    clients_->keep_headroom(shares.clients_headroom);
    scoped_->keep_headroom(shares.scoped_headroom);
    peers_->keep_headroom(shares.peers_headroom);
}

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
    auto made = MemoryBudget::make_reserved("connection", scoped ? shares_.scoped_connection : shares_.connection,
                                            shares_.connection_floor + shares_.connection_fixed, principal);
    // What it costs idle is held from the start: its floor is what is left of the reserve.
    if (made) made->force_take(shares_.connection_fixed);
    return made;
}

std::shared_ptr<MemoryBudget> DaemonMemory::peer(const std::string& name) const {
    if (auto made = MemoryBudget::make_reserved("peer " + name, shares_.peer, shares_.peer_floor, peers_)) return made;
    // A member is not refused a link for memory: without its floor its small messages wait on
    // the peers' room as its large ones do.
    return MemoryBudget::make("peer " + name, shares_.peer, peers_);
}

}  // namespace velk
