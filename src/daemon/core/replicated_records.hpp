#pragma once
// What each domain does with the records it replicates, registered by its module as it registers
// its request handlers: a peer's change to one of its records, its share of the state a node
// seeds from its own database at start, and what a peer's full snapshot means for its rows.

#include <array>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/awaitable.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/state_mutation.hpp"

namespace velk {

namespace db {
class Database;
}
namespace wire {
struct ReplicatedState;
}
namespace replication {
class ClusterState;
}

// A peer's snapshot, merged into this node's replicated state: shared, so that a domain's
// coroutine (and the blocking job it waits for) holds what it reads.
struct SnapshotMerge {
    // The state right after the merge.
    std::shared_ptr<const wire::ReplicatedState> merged;
    // The state as it is now; a domain reads it again after loading its local rows, so that a row
    // it has just saved and is about to record is not taken for stale.
    std::shared_ptr<const replication::ClusterState> now;
    // Whether local rows absent from both may be deleted as stale: not until this node's own rows
    // all made it into the state, nor for a sender that knows nothing of them.
    bool reconcile = false;

    // Whether a local row of which the state holds no copy (right after the merge nor now) goes:
    // one the cluster removed (it has a removal mark, also when this node was away for the
    // removal) always, any other only when reconciling.
    bool row_goes(const std::map<Uuid, SystemTime>& marks, const Uuid& id) const {
        return reconcile || marks.contains(id);
    }
    // Whether any row can go at all.
    bool rows_may_go(const std::map<Uuid, SystemTime>& marks) const { return reconcile || !marks.empty(); }
};

// The projects and teams a domain's part of a snapshot added or changed here; once every domain
// is done, clients are sent each of them (the domains tell removals themselves).
struct SnapshotNoted {
    std::vector<Uuid> projects;
    std::vector<Uuid> teams;
};

class ReplicatedRecords {
public:
    using Kind = wire::StateMutation::Kind;
    using Change = std::function<boost::asio::awaitable<void>(wire::StateMutation)>;
    // Adds what the domain stores to the state seeded at start; throws when it cannot read it.
    using Seed = std::function<void(db::Database&, wire::ReplicatedState&)>;
    using Snapshot = std::function<boost::asio::awaitable<SnapshotNoted>(SnapshotMerge)>;

    // Registering a kind twice is a programming error and throws.
    void on_change(std::initializer_list<Kind> kinds, const Change& apply);
    // Null when no domain applies the kind.
    const Change* change(Kind kind) const;

    // `failure` is the warning logged (with the field `error`) when `seed` throws.
    void on_seed(std::string failure, Seed seed);
    const std::vector<std::pair<std::string, Seed>>& seeds() const { return seeds_; }

    // Run in registration order, once the node's sessions follow the snapshot.
    void on_snapshot(Snapshot apply);
    const std::vector<Snapshot>& snapshots() const { return snapshots_; }

private:
    std::array<Change, wire::state_mutation_kind_count> changes_{};
    std::vector<std::pair<std::string, Seed>> seeds_;
    std::vector<Snapshot> snapshots_;
};

// A domain's stored rows as the replicated state keys them.
template <typename Record>
void add_keyed(std::map<Uuid, Record>& out, std::vector<Record> records) {
    for (auto& r : records) {
        const Uuid id = r.id;
        out.insert_or_assign(id, std::move(r));
    }
}

}  // namespace velk
