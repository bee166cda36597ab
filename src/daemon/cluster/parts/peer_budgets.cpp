/*
 * Hands out one shared budget per peer, remembered weakly so that it ends with its last holder.
 */
#include "daemon/cluster/parts/peer_budgets.hpp"

namespace velk::cluster {

PeerBudgets::PeerBudgets(std::shared_ptr<DaemonMemory> memory)
    : memory_(memory ? std::move(memory) : std::make_shared<DaemonMemory>()) {}

std::shared_ptr<MemoryBudget> PeerBudgets::of(const Uuid& peer) {
    std::lock_guard lock(mutex_);
    // Entries of ended budgets go here, so departed peers do not pile up.
    std::erase_if(peers_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = peers_[peer];
    if (auto held = slot.lock()) return held;
    auto made = memory_->peer(peer.to_string());
    slot = made;
    return made;
}

}  // namespace velk::cluster
