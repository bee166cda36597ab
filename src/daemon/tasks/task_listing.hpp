#pragma once
// The cluster-wide task listing.

#include <memory>

#include "util/awaitable.hpp"
#include "wire/answer.hpp"

namespace velk {
class ClusterLink;
}

namespace velk::tasks {

class MemberTasks;

// ListTasks on a client's node: this node's tasks, then those of every connected peer asked at
// once. Peers that do not answer, and members known but not connected, are named in the reply,
// and their tasks listed as `members` last heard of them.
using TaskListing = wire::Answer<wire::ClientMessageKind::ListTasks>;
boost::asio::awaitable<TaskListing> list_tasks_fan_out(std::shared_ptr<ClusterLink> cluster,
                                                       Lasting<MemberTasks> members, TaskListing local);

}  // namespace velk::tasks
