#pragma once
// The daemon's budgets of what it holds for others, one tree: the clients (those with the full
// token, and below them those with a session token, each account apart), the viewers' slack in
// every session's output, the answers kept for peers, the history snapshots being built or kept,
// and the room for one item at a time larger than its holder's share. Each part has a share of
// the whole; the whole is their sum, so that no part is held back by what another holds.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/core/answer_sizes.hpp"
#include "daemon/core/memory_budget.hpp"
#include "daemon/core/oversize_room.hpp"

namespace velk {

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

struct MemoryShares {
    // What client connections hold (received messages, answers being built and queued, their
    // output waiting for the socket, and each connection's own reserve).
    std::size_t clients = 256 * kMiB;
    // Of `clients`: what connections with a session token hold together, and each account.
    std::size_t scoped = 96 * kMiB;
    std::size_t account = 32 * kMiB;
    // Of a principal's: one connection's (a session token's; the full token's).
    std::size_t scoped_connection = 8 * kMiB;
    std::size_t connection = 16 * kMiB;
    // Of a connection's, kept for it from the moment it is let in: what it may hold whatever the
    // others hold (a reply, a keystroke's echo, a small request), and what an idle connection
    // costs beside what it holds (its buffers, its tasks, its subscriptions).
    std::size_t connection_floor = 64 * kKiB;
    std::size_t connection_fixed = 32 * kKiB;
    // Of `clients` and of `scoped`: what only connections that hold little (MemoryBudget::
    // kLightHolder) take, so that those whose unread answers fill the rest never keep a reader's
    // next answer out.
    std::size_t clients_headroom = 32 * kMiB;
    std::size_t scoped_headroom = 8 * kMiB;
    // Of `clients`: what the messages every new connection is sent first take while they wait for
    // their connections (thousands of connections that never read then hold this much of them).
    std::size_t firsts = 64 * kMiB;
    // The output every session's stopped viewers hold past the ring.
    std::size_t viewers = 128 * kMiB;
    // Answers for peers (queued, waiting for the next link, kept for replay) and the frames read
    // from them, and each peer, of which `peer_floor` is kept for it as a connection's floor is.
    std::size_t peers = 64 * kMiB;
    std::size_t peer = 8 * kMiB;
    std::size_t peer_floor = 256 * kKiB;
    std::size_t peers_headroom = 8 * kMiB;
    // History snapshots being built and kept for paging.
    std::size_t builds = 64 * kMiB;
    // One item at a time larger than its holder's share: as large as the largest message either
    // door reads.
    std::size_t oversize = 256 * kMiB;

    std::size_t total() const { return clients + viewers + peers + builds + oversize; }
};

class DaemonMemory {
public:
    explicit DaemonMemory(MemoryShares shares = {});

    const MemoryShares& shares() const { return shares_; }
    const std::shared_ptr<MemoryBudget>& total() const { return total_; }
    const std::shared_ptr<MemoryBudget>& clients() const { return clients_; }
    const std::shared_ptr<MemoryBudget>& viewers() const { return viewers_; }
    const std::shared_ptr<MemoryBudget>& peers() const { return peers_; }
    const std::shared_ptr<MemoryBudget>& builds() const { return builds_; }
    const std::shared_ptr<OversizeRoom>& oversize() const { return oversize_; }
    // What first messages hold together, beside their connections' budgets (`firsts`).
    const std::shared_ptr<MemoryBudget>& firsts() const { return firsts_; }
    // What answers of each kind took: the daemon's clients' and peers' alike.
    AnswerSizes& answer_sizes() const { return *answer_sizes_; }

    // The budget of the connections of `account` (those with a session token of one of its
    // sessions): one while any holds it.
    std::shared_ptr<MemoryBudget> account(const std::string& account);
    // A new connection's own, below `principal`, with its floor and fixed cost kept for it;
    // nothing when the levels above have no room for them.
    std::shared_ptr<MemoryBudget> connection(const std::shared_ptr<MemoryBudget>& principal, bool scoped) const;
    // A peer's own, below the peers', with its floor kept for it while there is room for it.
    std::shared_ptr<MemoryBudget> peer(const std::string& name) const;

private:
    MemoryShares shares_;
    std::shared_ptr<MemoryBudget> total_, clients_, scoped_, viewers_, peers_, builds_, firsts_;
    std::shared_ptr<OversizeRoom> oversize_;
    std::shared_ptr<AnswerSizes> answer_sizes_ = std::make_shared<AnswerSizes>();
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<MemoryBudget>> accounts_;
};

}  // namespace velk
