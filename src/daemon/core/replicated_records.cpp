/*
 * Stores callbacks by registration: change appliers in an array indexed by kind, seeds and
 * snapshot handlers in lists that keep their order.
 */
#include "daemon/core/replicated_records.hpp"

#include "util/error.hpp"

namespace velk {

void ReplicatedRecords::on_change(std::initializer_list<Kind> kinds, const Change& apply) {
    for (auto kind : kinds) {
        auto& slot = changes_.at(static_cast<std::size_t>(kind));
        // Kinds earlier in the list stay registered when this throws.
        if (slot) throw Error("two appliers registered for a replicated change kind");
        slot = apply;
    }
}

const ReplicatedRecords::Change* ReplicatedRecords::change(Kind kind) const {
    const auto index = static_cast<std::size_t>(kind);
    // A kind past the array's end gives null, where at() would throw.
    if (index >= changes_.size() || !changes_[index]) return nullptr;
    return &changes_[index];
}

void ReplicatedRecords::on_seed(std::string failure, Seed seed) {
    seeds_.emplace_back(std::move(failure), std::move(seed));
}

void ReplicatedRecords::on_snapshot(Snapshot apply) { snapshots_.push_back(std::move(apply)); }

}  // namespace velk
