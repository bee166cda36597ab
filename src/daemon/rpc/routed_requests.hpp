#pragma once
// The local halves of the request families that name a node (the router has sent a request
// for another node there), and the cluster-wide task listing.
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
struct DaemonContext;
struct DaemonState;
}

namespace velk::server {

// ListTasks on a client's node: this node's tasks, then those of every connected peer asked at
// once. Peers that do not answer, and members known but not connected, are named in the reply.
boost::asio::awaitable<Replies> list_tasks_fan_out(std::shared_ptr<DaemonContext> state, Replies local);

// FsList … FsUpload: exactly one reply, under this node's label.
boost::asio::awaitable<Replies> handle_fs_request(std::shared_ptr<DaemonContext> state,
                                                  const wire::ClientMessage& message);

// ListOsUsers and GetDaemonLog of this node.
boost::asio::awaitable<Replies> handle_diagnostics_request(std::shared_ptr<DaemonState> state,
                                                           const wire::ClientMessage& message);

}  // namespace velk::server
