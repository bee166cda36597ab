/*
 * Decides under one lock whether a peer's snapshot is applied, by comparing it with the last one
 * taken from that peer; `ended` loosens that comparison once the link of the last one is gone.
 */
#include "daemon/cluster/state/snapshot_order.hpp"

#include <algorithm>

namespace velk::cluster {

SnapshotOrder::Verdict SnapshotOrder::merge(const Uuid& peer, std::uint64_t link_id, std::uint64_t version,
                                            bool registered, const std::function<void()>& apply) {
    std::lock_guard lock(mutex_);
    auto it = taken_.find(peer);
    if (it != taken_.end()) {
        Taken& last = it->second;
        // With version 9 taken on link 5, version 3 on link 6 is passed over. After `ended(peer,
        // 5, 8)` link 6 gets `unordered`, while version 1 on link 8 is applied.
        const bool later = link_id == last.link_id || version > last.version ||
                           (version == last.version && registered) || (last.links_from && link_id >= *last.links_from);
        if (!later) {
            if (last.links_from) return Verdict::unordered;
            if (std::find(last.passed_over.begin(), last.passed_over.end(), link_id) == last.passed_over.end())
                last.passed_over.push_back(link_id);
            return Verdict::passed_over;
        }
    }
    // Runs before the record changes, so if it throws, the last snapshot taken still counts.
    apply();
    Taken& now = taken_[peer];
    std::erase(now.passed_over, link_id);
    now.link_id = link_id;
    now.version = version;
    now.links_from.reset();
    return Verdict::applied;
}

std::vector<std::uint64_t> SnapshotOrder::ended(const Uuid& peer, std::uint64_t link_id, std::uint64_t next_link_id) {
    std::lock_guard lock(mutex_);
    auto it = taken_.find(peer);
    if (it == taken_.end()) return {};
    Taken& last = it->second;
    std::erase(last.passed_over, link_id);
    if (last.link_id != link_id || last.links_from) return {};
    last.links_from = next_link_id;
    return std::exchange(last.passed_over, {});
}

}  // namespace velk::cluster
