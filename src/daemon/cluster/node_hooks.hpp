#pragma once
// What the cluster administration (cluster/admin, the folder above this one) does with the running
// node. The cluster module calls these; the daemon's list of modules hands the administration's in.
#include "util/awaitable.hpp"

#include <functional>
#include <memory>

#include "daemon/cluster/state/member_changes.hpp"
#include "util/uuid.hpp"

namespace velk::cluster {

class ClusterNode;

struct NodeHooks {
    using Leave = std::function<boost::asio::awaitable<void>(std::shared_ptr<ClusterNode>)>;
    // The node is made and about to start: the administration reaches it and takes its peer messages.
    std::function<void(std::shared_ptr<ClusterNode>)> attach;
    // The node stopped.
    std::function<void()> detach;
    // Every peer refused this node's cluster token.
    Leave leave_for_readoption;
    // A peer told of a member's adoption or removal this node had not heard of (member_changes.hpp):
    // the member is taken back, or forgotten.
    using MemberChange =
        std::function<boost::asio::awaitable<void>(std::shared_ptr<ClusterNode>, Uuid member, HeldChange change)>;
    MemberChange member_change;
};

}  // namespace velk::cluster
