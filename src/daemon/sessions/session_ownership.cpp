#include "daemon/sessions/session_ownership.hpp"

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

}  // namespace velk::sessions
