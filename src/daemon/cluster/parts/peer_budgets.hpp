#pragma once
// What this node holds for each peer (the answers it makes for it, queues, keeps to send again,
// and the frames it reads from it) is taken from that peer's budget, below the peers' and the
// daemon's (core/daemon_memory.hpp). A peer's budget lasts while anything holds it: its links, or
// what is held for it after they ended.
#include <map>
#include <memory>
#include <mutex>

#include "daemon/core/daemon_memory.hpp"
#include "util/uuid.hpp"

namespace velk::cluster {

class PeerBudgets {
public:
    explicit PeerBudgets(std::shared_ptr<DaemonMemory> memory);

    std::shared_ptr<MemoryBudget> of(const Uuid& peer);
    const std::shared_ptr<MemoryBudget>& all() const { return memory_->peers(); }
    // What answers of each kind took, the daemon's.
    AnswerSizes& answer_sizes() const { return memory_->answer_sizes(); }

private:
    std::shared_ptr<DaemonMemory> memory_;
    std::mutex mutex_;
    std::map<Uuid, std::weak_ptr<MemoryBudget>> peers_;
};

}  // namespace velk::cluster
