#include "daemon/cluster/node/waiting_requests.hpp"

#include <algorithm>

#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/core/log.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
using OnLinkEnd = ClusterNode::OnLinkEnd;

namespace {

// The answered requests remembered: more than a burst of them answered within a link's grace.
constexpr std::size_t kAnsweredKept = 8192;

// A request that changes something may have been read by the far end before the link ended,
// however it ended: a far end that froze serves on waking what it read before, and one that gave
// the link up for this node's own freeze served it meanwhile; either offers the answer on its next
// link. Failed now, it would be carried out after its asker was told it failed: it waits out the
// grace from that link, or its time-out. A read changes nothing: what went out on a link that went
// silent is lost with it, one that can do without its answer does not wait for one, and the rest
// wait out the grace, asking again meanwhile on the next link. A far end silent past its liveness
// limit did not answer a read in time: it fails as timed out, early.
void end_wait(const std::shared_ptr<Waiter>& waiter, const LinkEnd& end, WaitingRequests::Bounced& bounced) {
    if (waiter->on_end != OnLinkEnd::wait) {
        if (end.silent) return waiter->fail(kWentSilent);
        if (end.dead || waiter->on_end == OnLinkEnd::fail) return waiter->fail(asio::error::connection_aborted);
        waiter->channel->try_send(kAskAgain, std::string());
    }
    waiter->lost = end.silent ? Waiter::Lost::went_silent : Waiter::Lost::ended;
    bounced.emplace_back(waiter, waiter->link_id.load());
}

}  // namespace

void WaitingRequests::add(const Uuid& request_id, std::shared_ptr<Waiter> waiter) {
    std::lock_guard lock(mutex_);
    waiters_[request_id] = std::move(waiter);
}

void WaitingRequests::remove(const Uuid& request_id) {
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(request_id);
    if (it == waiters_.end()) return;
    it->second->gone = true;
    waiters_.erase(it);
}

bool WaitingRequests::awaits_read(const Uuid& from, const Uuid& request_id) const {
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(request_id);
    return it != waiters_.end() && it->second->target == from && it->second->on_end != OnLinkEnd::wait;
}

std::shared_ptr<Waiter> WaitingRequests::answered(const Uuid& from, const Uuid& request_id) {
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(request_id);
    // An answer counts only from the node the request went to.
    if (it == waiters_.end() || it->second->target != from) return nullptr;
    auto waiter = std::move(it->second);
    waiters_.erase(it);
    waiter->answered = true;
    if (answered_lately_.insert(request_id).second) answered_order_.push_back(request_id);
    if (answered_order_.size() > kAnsweredKept) {
        answered_lately_.erase(answered_order_.front());
        answered_order_.pop_front();
    }
    // An answer to what went out on a link that ended: the peer is at work on the rest.
    if (auto ended = answers_after_end_.find(waiter->link_id); ended != answers_after_end_.end())
        ended->second.last = std::chrono::steady_clock::now();
    return waiter;
}

bool WaitingRequests::answered_lately(const Uuid& request_id) const {
    std::lock_guard lock(mutex_);
    return answered_lately_.contains(request_id);
}

void WaitingRequests::link_ended(const Uuid& peer, const LinkEnd& end, bool any_link, Bounced& bounced) {
    std::lock_guard lock(mutex_);
    for (const auto& [_, w] : waiters_)
        if (w->target == peer && (any_link || w->link_id == end.link_id)) end_wait(w, end, bounced);
}

std::vector<std::shared_ptr<Waiter>> WaitingRequests::waiting_on(const Uuid& peer) const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Waiter>> out;
    for (const auto& [_, w] : waiters_)
        if (w->target == peer) out.push_back(w);
    return out;
}

std::map<Uuid, std::shared_ptr<Waiter>> WaitingRequests::take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(waiters_, {});
}

void WaitingRequests::graces_begin(const std::vector<std::uint64_t>& ended,
                                   std::chrono::steady_clock::time_point start) {
    std::lock_guard lock(mutex_);
    for (const auto link_id : ended) {
        auto& answers = answers_after_end_[link_id];
        if (answers.graces++ == 0) answers.last = start;
    }
}

std::vector<std::shared_ptr<Waiter>> WaitingRequests::due(Bounced& waiters, std::chrono::steady_clock::time_point start,
                                                          std::optional<std::chrono::steady_clock::time_point> relinked,
                                                          std::optional<std::chrono::steady_clock::time_point>& next) {
    std::vector<std::shared_ptr<Waiter>> out;
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(waiters, [&](const auto& entry) {
        const auto& [w, link_id] = entry;
        // One sent again on a later link waits on, but a read asked again is answered by now, or
        // its peer is not answering.
        if (w->answered || w->gone || (w->link_id != link_id && w->on_end != OnLinkEnd::ask_again)) return true;
        // The answer of one that changes something can come on the peer's next link only: its
        // grace runs from that link's start. A read's runs from the end.
        auto from = start;
        if (w->on_end == OnLinkEnd::wait) {
            if (!relinked) {
                next = next ? std::min(*next, now + kRelinkLook) : now + kRelinkLook;
                return false;
            }
            from = std::max(from, *relinked);
        }
        const auto deadline = std::max(from, answers_after_end_[link_id].last) + kForwardReconnectGrace;
        if (deadline <= now) {
            out.push_back(w);
            return true;
        }
        next = next ? std::min(*next, deadline) : deadline;
        return false;
    });
    return out;
}

void WaitingRequests::graces_end(const std::vector<std::uint64_t>& ended) {
    std::lock_guard lock(mutex_);
    for (const auto link_id : ended)
        if (auto it = answers_after_end_.find(link_id); it != answers_after_end_.end() && --it->second.graces == 0)
            answers_after_end_.erase(it);
}

void WaitingRequests::deliver(const Uuid& from, const wire::peer_message::ForwardedResponse& response) {
    const auto waiter = answered(from, response.request_id);
    if (!waiter) {
        if (answered_lately(response.request_id))
            log::debug(kNodeTarget, "dropping a second answer to a forwarded request",
                       {{"peer", from.to_string()}, {"request_id", response.request_id.to_string()}});
        else
            log::warn(kNodeTarget, "dropping forwarded response with no matching request from this peer",
                      {{"peer", from.to_string()}, {"request_id", response.request_id.to_string()}});
        return;
    }
    waiter->channel->try_send(boost::system::error_code{}, response.payload);
}

}  // namespace velk::cluster
