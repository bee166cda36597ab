#pragma once
// The order of one peer's snapshots across its connections. A peer that gives one connection up
// for another (two members that dialled each other at once), or that restarted while its old one
// still stands here, has snapshots coming over two connections, each read apart. Taken last, the
// older one would undo what the newer brought: a session it lacks counts as removed. A sender's
// versions count up within one run of it and begin again at its next, so a lower version on
// another connection is known to be older only while the connection of the one applied stands.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "util/uuid.hpp"

namespace velk::cluster {

class SnapshotOrder {
public:
    enum class Verdict {
        applied,
        // Older than one applied over another connection that stands.
        passed_over,
        // Older than one applied over a connection that has ended: it may come from a later run
        // of the peer, and only a new link tells (this connection is to be closed).
        unordered,
    };

    // Runs `apply` (under the order's lock, so no other snapshot of the peer is taken meanwhile)
    // unless the snapshot at `version` on connection `link_id` is older than the last one taken
    // from `peer`. At an equal version the peer's registered connection wins: the one that a
    // member following our choice moved to.
    Verdict merge(const Uuid& peer, std::uint64_t link_id, std::uint64_t version, bool registered,
                  const std::function<void()>& apply);
    // Connection `link_id` of `peer` ended; `next_link_id` is the id the next connection gets.
    // Yields the peer's connections whose snapshots were passed over for the one it carried.
    std::vector<std::uint64_t> ended(const Uuid& peer, std::uint64_t link_id, std::uint64_t next_link_id);

private:
    struct Taken {
        std::uint64_t link_id = 0;
        std::uint64_t version = 0;
        // Set once its connection ended: connections made from then on are of a later run or link.
        std::optional<std::uint64_t> links_from;
        std::vector<std::uint64_t> passed_over;
    };
    std::mutex mutex_;
    std::map<Uuid, Taken> taken_;
};

}  // namespace velk::cluster
