#pragma once
// The daemon's budgets of what it holds for others, one tree: the clients (those with the full
// token, and below them those with a session token, each account apart), the viewers' slack in
// every session's output, the answers kept for peers, and the history snapshots being built or
// kept. Each part has a share of the whole; the whole bounds them together.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/core/memory_budget.hpp"

namespace velk {

inline constexpr std::size_t kMiB = 1024 * 1024;

struct MemoryShares {
    std::size_t total = 512 * kMiB;
    // Of `total`: what client connections hold (received messages, answers being built and
    // queued, their output waiting for the socket).
    std::size_t clients = 256 * kMiB;
    // Of `clients`: what connections with a session token hold together, and each account.
    std::size_t scoped = 96 * kMiB;
    std::size_t account = 32 * kMiB;
    // Of a principal's: one connection's (a session token's; the full token's).
    std::size_t scoped_connection = 8 * kMiB;
    std::size_t connection = 16 * kMiB;
    // Of `total`: the output every session's stopped viewers hold past the ring.
    std::size_t viewers = 128 * kMiB;
    // Of `total`: answers for peers (queued, waiting for the next link, kept for replay), and each peer.
    std::size_t peers = 64 * kMiB;
    std::size_t peer = 8 * kMiB;
    // Of `total`: history snapshots being built and kept for paging.
    std::size_t builds = 64 * kMiB;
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

    // The budget of the connections of `account` (those with a session token of one of its
    // sessions): one while any holds it.
    std::shared_ptr<MemoryBudget> account(const std::string& account);
    // A new connection's own, below `principal`.
    std::shared_ptr<MemoryBudget> connection(const std::shared_ptr<MemoryBudget>& principal, bool scoped) const;
    // A peer's own, below the peers'.
    std::shared_ptr<MemoryBudget> peer(const std::string& name) const;

private:
    MemoryShares shares_;
    std::shared_ptr<MemoryBudget> total_, clients_, scoped_, viewers_, peers_, builds_;
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<MemoryBudget>> accounts_;
};

}  // namespace velk
