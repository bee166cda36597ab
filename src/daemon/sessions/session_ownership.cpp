/*
 * Guards the cluster link with a lock held only to copy or swap the pointer; own and disown change
 * the shared live set without taking it.
 */
#include "daemon/sessions/session_ownership.hpp"
#include "daemon/core/cluster_sessions.hpp"

#include <mutex>
#include <utility>

namespace velk::sessions {

void SessionOwnership::set_link(std::shared_ptr<ClusterLink> link) {
    std::unique_lock lock(mutex_);
    link_ = std::move(link);
}

std::shared_ptr<ClusterLink> SessionOwnership::link() const {
    std::shared_lock lock(mutex_);
    return link_;
}

void SessionOwnership::own(const Uuid& id) { live_owned_->insert(id); }

void SessionOwnership::disown(const Uuid& id) {
    live_owned_->erase(id);
    tokens_.revoke(id);
}

boost::asio::awaitable<bool> SessionOwnership::owned_here(Uuid id) const {
    // This copy keeps the link alive across the co_await, with no lock held, even if set_link
    // replaces it meanwhile.
    auto node = link();
    if (!node) co_return true;
    auto owner = co_await cluster_sessions(*node).state_session_owner(id);
    co_return owner.kind == SessionOwner::Kind::node&& owner.node_id == node->node_id();
}

}  // namespace velk::sessions
