#pragma once
// The cluster-wide task listing.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/rpc/replies.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk {
class ClusterLink;
}

namespace velk::rpc {

// ListTasks on a client's node: this node's tasks, then those of every connected peer asked at
// once. Peers that do not answer, and members known but not connected, are named in the reply.
boost::asio::awaitable<Replies> list_tasks_fan_out(std::shared_ptr<ClusterLink> cluster, Replies local);

}  // namespace velk::rpc
