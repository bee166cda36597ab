#include "daemon/teams/team_table.hpp"

namespace velk::teams {

std::optional<wire::Team> TeamTable::get(const Uuid& id) const {
    std::shared_lock lock(mutex_);
    auto it = teams_.find(id);
    if (it == teams_.end()) return std::nullopt;
    return it->second;
}

std::vector<wire::Team> TeamTable::all() const {
    std::shared_lock lock(mutex_);
    std::vector<wire::Team> out;
    out.reserve(teams_.size());
    for (const auto& [id, team] : teams_) out.push_back(team);
    return out;
}

bool TeamTable::put(wire::Team team) {
    std::unique_lock lock(mutex_);
    if (removed_.count(team.id)) return false;
    const Uuid id = team.id;
    teams_.insert_or_assign(id, std::move(team));
    return true;
}

void TeamTable::remove(const Uuid& id) {
    std::unique_lock lock(mutex_);
    teams_.erase(id);
    removed_.insert(id);
}

void TeamTable::reinstate(wire::Team team) {
    std::unique_lock lock(mutex_);
    removed_.erase(team.id);
    const Uuid id = team.id;
    teams_.insert_or_assign(id, std::move(team));
}

bool TeamTable::removed(const Uuid& id) const {
    std::shared_lock lock(mutex_);
    return removed_.count(id) > 0;
}

void TeamTable::mark_removed(const Uuid& id) {
    std::unique_lock lock(mutex_);
    removed_.insert(id);
}

std::shared_ptr<AsyncSemaphore> TeamTable::lock_for(const Uuid& id) {
    std::unique_lock lock(mutex_);
    auto& slot = locks_[id];
    if (!slot) slot = std::make_shared<AsyncSemaphore>(1);
    return slot;
}

ResultWaiters::Registration::Registration(ResultWaiters& owner, boost::asio::any_io_executor ex,
                                          const std::vector<Uuid>& workers)
    : owner_(owner), channel_(std::make_shared<WaitChannel>(ex, workers.size() + 1)), workers_(workers) {
    std::lock_guard lock(owner_.mutex_);
    for (const auto& w : workers_) {
        auto& slot = owner_.entries_[w];
        // The earlier waiter for this worker loses it.
        if (slot && slot != channel_) slot->try_send(boost::system::error_code{}, WaitEvent{w, std::nullopt});
        slot = channel_;
    }
}

ResultWaiters::Registration::~Registration() {
    std::lock_guard lock(owner_.mutex_);
    for (const auto& w : workers_) {
        auto it = owner_.entries_.find(w);
        if (it != owner_.entries_.end() && it->second == channel_) owner_.entries_.erase(it);
    }
}

void ResultWaiters::deliver(const Uuid& worker, const wire::WorkerResult& result) {
    std::shared_ptr<WaitChannel> ch;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(worker);
        if (it == entries_.end()) return;
        ch = std::move(it->second);
        entries_.erase(it);
    }
    ch->try_send(boost::system::error_code{}, WaitEvent{worker, result});
}

void ResultWaiters::drop(const std::vector<Uuid>& workers) {
    std::lock_guard lock(mutex_);
    for (const auto& w : workers) {
        auto it = entries_.find(w);
        if (it == entries_.end()) continue;
        it->second->try_send(boost::system::error_code{}, WaitEvent{w, std::nullopt});
        entries_.erase(it);
    }
}

}  // namespace velk::teams
