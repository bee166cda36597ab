#pragma once
// The host's request families as this node serves them (the router sent those for another node
// there).
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "daemon/rpc/replies.hpp"
#include "wire/client_message.hpp"

namespace velk {
struct DaemonContext;
}

namespace velk::host {

// FsList … FsUpload: exactly one reply, under this node's label.
boost::asio::awaitable<rpc::Replies> handle_fs_request(std::shared_ptr<DaemonContext> state,
                                                  const wire::ClientMessage& message);

// ListOsUsers and GetDaemonLog of this node.
boost::asio::awaitable<rpc::Replies> handle_diagnostics_request(std::shared_ptr<DaemonContext> state,
                                                           const wire::ClientMessage& message);

}  // namespace velk::host
