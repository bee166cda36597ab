/*
 * Keeps written answers in one queue per link and hands a link's queue back when that link ends.
 * Answers leave by that hand-over, by giving way to new ones or by expiry, and the room each holds
 * goes along with it. One mutex guards the map of links; the paths that take answers out move them
 * to a local first, so holds are released after the lock.
 */
#include "daemon/cluster/parts/recent_answers.hpp"

#include <algorithm>
#include <utility>

namespace velk::cluster {

void RecentAnswers::written(std::uint64_t link_id, const Uuid& peer, Offer offer) {
    const auto now = Clock::now();
    const auto life = offer.until.value_or(now + keep_);
    // A first offer has no end yet, so both times are now + keep_. One with 5 s left and a keep of
    // 30 s is kept for 5 s; life stays the first end, so sending again never extends it.
    const auto until = std::min(now + keep_, life);
    if (offer.asked_again || until <= now) return;  // its room goes with it
    // What is kept is the answer alone: the frame it went in is gone.
    offer.hold.resize(offer.answer.payload.size());
    std::lock_guard lock(mutex_);
    auto& link = links_[link_id];
    link.peer = peer;
    link.answers.push_back({now, until, life, std::move(offer.answer), std::move(offer.hold)});
}

std::vector<RecentAnswers::Offer> RecentAnswers::ended(std::uint64_t link_id) {
    std::vector<Offer> out;
    std::deque<Kept> gone;
    const auto now = Clock::now();
    {
        std::lock_guard lock(mutex_);
        auto it = links_.find(link_id);
        if (it == links_.end()) return out;
        gone = std::move(it->second.answers);
        links_.erase(it);
    }
    out.reserve(gone.size());
    // Expiry may not have run yet, so answers past their while are dropped here. The others take
    // life along as the new limit.
    for (auto& kept : gone)
        if (kept.until > now) out.push_back(Offer{std::move(kept.answer), kept.life, std::move(kept.hold), false});
    return out;
}

// Compares only the front of each queue. The caller holds mutex_, as the result points into
// links_.
RecentAnswers::OfLink* RecentAnswers::oldest(const std::optional<Uuid>& peer) {
    OfLink* found = nullptr;
    for (auto& [_, link] : links_)
        if (!link.answers.empty() && (!peer || link.peer == *peer) &&
            (!found || link.answers.front().at < found->answers.front().at))
            found = &link;
    return found;
}

bool RecentAnswers::give_way(const Uuid& peer, const MemoryBudget& budget, std::size_t bytes) {
    std::optional<Kept> gone;  // released outside the lock
    {
        std::lock_guard lock(mutex_);
        const MemoryBudget* full = budget.full_level(bytes);
        if (!full) return false;
        // When the peer's own level is the full one, only its answers are searched; freeing
        // another peer's would not help there.
        OfLink* link = oldest(full == &budget ? std::optional<Uuid>(peer) : std::nullopt);
        if (!link) return false;
        gone.emplace(std::move(link->answers.front()));
        link->answers.pop_front();
    }
    return true;
}

void RecentAnswers::expire(Clock::time_point now) {
    std::vector<Kept> gone;
    {
        std::lock_guard lock(mutex_);
        for (auto it = links_.begin(); it != links_.end();) {
            auto& answers = it->second.answers;
            while (!answers.empty() && answers.front().until <= now) {
                gone.push_back(std::move(answers.front()));
                answers.pop_front();
            }
            // give_way() can leave a link with an empty queue; it is erased here too.
            it = answers.empty() ? links_.erase(it) : std::next(it);
        }
    }
}

bool RecentAnswers::empty() const {
    std::lock_guard lock(mutex_);
    return links_.empty();
}

bool RecentAnswers::keeps(const Uuid& peer) const {
    std::lock_guard lock(mutex_);
    return std::any_of(links_.begin(), links_.end(),
                       [&](const auto& entry) { return entry.second.peer == peer && !entry.second.answers.empty(); });
}

std::size_t RecentAnswers::bytes() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [_, link] : links_)
        for (const auto& kept : link.answers) n += kept.answer.payload.size();
    return n;
}

std::size_t RecentAnswers::bytes(const Uuid& peer) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [_, link] : links_)
        if (link.peer == peer)
            for (const auto& kept : link.answers) n += kept.answer.payload.size();
    return n;
}

}  // namespace velk::cluster
