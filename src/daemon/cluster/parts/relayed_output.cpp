/*
 * Lets several followers share one subscription to a session's output, and tracks the streams
 * served to peers. A follower joins a subscription that fits or opens its own; delivered chunks go
 * to each follower's sink, and the last follower to leave ends the subscription. When the owner is
 * linked anew, resume() gives its subscriptions new ids and tells from where to ask again. The
 * table's lock is taken before a subscription's, and sinks run under the latter, so a sink must
 * not call back into the table.
 */
#include "daemon/cluster/parts/relayed_output.hpp"

#include <algorithm>

#include "daemon/cluster/parts/stream_stop.hpp"

namespace velk::cluster {

// Without from_seq, last_seq_ starts at 0 while first_from_ keeps the absence, so that a request
// repeated before any output can be the same as the first.
RemoteSubscription::RemoteSubscription(Uuid owner, Uuid session_id, std::optional<std::uint64_t> from_seq,
                                       Uuid follower, OutputSink sink)
    : owner_(owner), session_id_(session_id), last_seq_(from_seq.value_or(0)), first_from_(from_seq) {
    followers_.emplace(follower, std::move(sink));
}

std::uint64_t RemoteSubscription::link_id() const {
    std::lock_guard lock(mutex_);
    return link_id_;
}

void RemoteSubscription::asked_on(std::uint64_t link_id) {
    std::lock_guard lock(mutex_);
    link_id_ = link_id;
}

std::optional<std::uint64_t> RemoteSubscription::resume_from() const {
    std::lock_guard lock(mutex_);
    // Asked without a position and cut before any chunk, this gives none again; once chunk 7 was
    // delivered it gives 7.
    if (delivered_) return last_seq_;
    return first_from_;
}

// The sink is moved from only on success, so after a refusal the caller can still offer it
// elsewhere. A follower without from_seq may join at any point and gets what is delivered from
// then on.
bool RemoteSubscription::join(const Uuid& follower, std::optional<std::uint64_t> from_seq, OutputSink& sink) {
    std::lock_guard lock(mutex_);
    // A follower that resumes must go on from exactly where the shared stream stands.
    if (from_seq && *from_seq != last_seq_) return false;
    followers_.emplace(follower, std::move(sink));
    return true;
}

bool RemoteSubscription::leave(const Uuid& follower) {
    std::lock_guard lock(mutex_);
    followers_.erase(follower);
    return followers_.empty();
}

void RemoteSubscription::begin(boost::system::error_code ec) {
    std::lock_guard lock(mutex_);
    begin_locked(ec);
}

void RemoteSubscription::begin_locked(boost::system::error_code ec) {
    // Only the first outcome counts: an error that comes later does not turn a begun stream into a
    // failed start.
    if (std::exchange(started_, true)) return;
    start_failure_ = ec;
    for (auto& waiter : start_waiters_) waiter->try_send(ec);
    start_waiters_.clear();
}

bool RemoteSubscription::started_or_wait(const std::shared_ptr<StartChannel>& waiter) {
    std::lock_guard lock(mutex_);
    // A follower that asks after a failed start hears the failure, not a stream begun.
    if (started_ && start_failure_) waiter->try_send(start_failure_);
    // The check and the enqueueing share one lock with begin_locked(), so a start cannot slip in
    // between and leave this waiter untold.
    if (!started_) start_waiters_.push_back(waiter);
    return started_ && !start_failure_;
}

void RemoteSubscription::stop_waiting(const std::shared_ptr<StartChannel>& waiter) {
    std::lock_guard lock(mutex_);
    std::erase(start_waiters_, waiter);
}

std::vector<Uuid> RemoteSubscription::deliver(std::uint64_t seq, const std::shared_ptr<const std::string>& data,
                                              bool& left) {
    std::vector<Uuid> gone;
    std::lock_guard lock(mutex_);
    // A first chunk proves that the stream runs, so it releases the waiters even when begin() was
    // not called before it.
    begin_locked({});
    for (auto& [follower, sink] : followers_)
        if (!sink(seq, data)) gone.push_back(follower);
    // A chunk with a lower number does not move the position back, from which a resume would ask
    // again.
    last_seq_ = std::max(last_seq_, seq);
    delivered_ = true;
    // True while at least one follower took the chunk: one refusal among three leaves true, three
    // leave false. Those that refused stay registered until leave() is called for them.
    left = gone.size() < followers_.size();
    return gone;
}

bool RelayedOutput::join(const Uuid& owner, const Uuid& session_id, std::optional<std::uint64_t> from_seq,
                         const Uuid& follower, OutputSink& sink) {
    std::lock_guard lock(mutex_);
    for (auto& [subscriber, sub] : subscriptions_) {
        if (sub->owner() != owner || sub->session_id() != session_id) continue;
        // Subscriptions to one session may stand at different positions, so after a refusal the
        // search goes on.
        if (!sub->join(follower, from_seq, sink)) continue;
        followers_.emplace(follower, subscriber);
        return true;
    }
    return false;
}

void RelayedOutput::open(const Uuid& subscriber, std::shared_ptr<RemoteSubscription> sub, const Uuid& follower) {
    std::lock_guard lock(mutex_);
    subscriptions_[subscriber] = std::move(sub);
    followers_.emplace(follower, subscriber);
}

void RelayedOutput::abandon(const Uuid& subscriber, const Uuid& follower) {
    std::lock_guard lock(mutex_);
    subscriptions_.erase(subscriber);
    followers_.erase(follower);
}

std::shared_ptr<RemoteSubscription> RelayedOutput::of_follower(const Uuid& follower) const {
    std::lock_guard lock(mutex_);
    if (auto f = followers_.find(follower); f != followers_.end())
        if (auto it = subscriptions_.find(f->second); it != subscriptions_.end()) return it->second;
    return nullptr;
}

std::shared_ptr<RemoteSubscription> RelayedOutput::subscription(const Uuid& from, const Uuid& subscriber) const {
    std::lock_guard lock(mutex_);
    auto it = subscriptions_.find(subscriber);
    // The sender must own the subscription: an id that belongs to another owner's stream is
    // treated as unknown.
    if (it == subscriptions_.end() || it->second->owner() != from) return nullptr;
    return it->second;
}

// Yields a value only when the last follower has left, so the subscription is ended once; the flag
// tells whether this node owns the session. While others follow, or for an unknown follower, it
// yields none.
std::optional<RelayedOutput::Ended> RelayedOutput::leave(const Uuid& follower) {
    std::lock_guard lock(mutex_);
    auto f = followers_.find(follower);
    if (f == followers_.end()) return std::nullopt;
    const Uuid subscriber = f->second;
    followers_.erase(f);
    auto it = subscriptions_.find(subscriber);
    if (it == subscriptions_.end()) return std::nullopt;
    // Held past the erase below: the table may hold its last reference.
    const auto sub = it->second;
    if (!sub->leave(follower)) return std::nullopt;
    subscriptions_.erase(it);
    return Ended{subscriber, sub->owner() == self_};
}

void RelayedOutput::serve(const Uuid& subscriber, const Uuid& peer, std::shared_ptr<StreamStop> stop) {
    std::lock_guard lock(mutex_);
    served_[subscriber] = ServedStream{peer, std::move(stop)};
}

// Drops the entry without firing its stop, unlike stop_served().
void RelayedOutput::forget_served(const Uuid& subscriber) {
    std::lock_guard lock(mutex_);
    served_.erase(subscriber);
}

void RelayedOutput::stop_served(const Uuid& subscriber) {
    std::lock_guard lock(mutex_);
    if (auto it = served_.find(subscriber); it != served_.end()) {
        it->second.stop->fire();
        served_.erase(it);
    }
}

void RelayedOutput::end_streams_served_to(const Uuid& peer) {
    std::lock_guard lock(mutex_);
    end_streams_served_to_locked(peer);
}

void RelayedOutput::end_streams_served_to_locked(const Uuid& peer) {
    std::size_t ended = 0;
    std::erase_if(served_, [&](const auto& e) {
        if (e.second.peer != peer) return false;
        e.second.stop->fire();
        ++ended;
        return true;
    });
    // Counts add up until peer_departed() takes them: two streams ended earlier and one now are
    // reported as three.
    if (ended) ended_with_link_[peer] += ended;
}

// With `back` set, streams now served to the peer are left running, and only those ended before
// are reported. Extracting the count keeps it from being reported twice.
std::size_t RelayedOutput::peer_departed(const Uuid& peer, bool back) {
    std::lock_guard lock(mutex_);
    if (!back) end_streams_served_to_locked(peer);
    if (auto ended = ended_with_link_.extract(peer)) return ended.mapped();
    return 0;
}

std::vector<RelayedOutput::Resumed> RelayedOutput::resume(const Uuid& owner, std::uint64_t link_id) {
    std::vector<Resumed> out;
    std::lock_guard lock(mutex_);
    std::map<Uuid, std::shared_ptr<RemoteSubscription>> renamed;
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
        const auto& sub = it->second;
        // Subscriptions already asked on this link are passed over, so a repeated call does not
        // rename them again. This node's own are not asked over a link.
        if (sub->owner() != owner || sub->owner() == self_ || sub->link_id() == link_id) {
            ++it;
            continue;
        }
        // A new id: what the owner still sends under the old one is not mixed into the stream
        // asked anew.
        const Uuid subscriber = Uuid::new_v4();
        sub->asked_on(link_id);
        // `sub` refers into the table entry, so what is read or copied from it must come before
        // the erase.
        out.push_back(Resumed{it->first, subscriber, sub->session_id(), sub->resume_from()});
        renamed.emplace(subscriber, sub);
        it = subscriptions_.erase(it);
    }
    // Followers find their subscription by its id; without this rewrite of_follower() and leave()
    // would look for the old one and find nothing.
    for (auto& [follower, subscriber] : followers_)
        for (const auto& r : out)
            if (subscriber == r.was) subscriber = r.subscriber;
    subscriptions_.merge(renamed);
    return out;
}

// Served streams are told to stop; subscriptions are merely dropped from the table, and whoever
// still shares one keeps it alive.
void RelayedOutput::stop() {
    std::lock_guard lock(mutex_);
    for (auto& [_, served] : served_) served.stop->fire();
    served_.clear();
    subscriptions_.clear();
    followers_.clear();
}

}  // namespace velk::cluster
