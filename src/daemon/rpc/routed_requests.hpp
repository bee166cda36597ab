#pragma once
// The request families that name a node: each decides with its rule whether the request runs
// here or on the named node, and answers with the replies to deliver.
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
struct DaemonState;
}

namespace velk::server {

// The connection id under which requests forwarded by a peer run: they are served from this
// node's own data, never routed or gathered again.
inline constexpr std::string_view kForwardedConnectionId = "peer-forward";

// ListTasks on a client's node: this node's tasks, then those of every connected peer asked at
// once. Peers that do not answer, and members known but not connected, are named in the reply.
boost::asio::awaitable<Replies> list_tasks_fan_out(std::shared_ptr<DaemonState> state, Replies local);

// FsList … FsUpload: exactly one reply, of the variant's family on every failure.
boost::asio::awaitable<Replies> handle_fs_request(std::shared_ptr<DaemonState> state,
                                                  const wire::ClientMessage& message);

// CreateTask, GetTask, ListTaskRuns, UpdateTask, DeleteTask, CancelTask, TriggerTask, ClearTaskRuns:
// forwarded to the node they name, else answered by `local` (the request without its node_id).
using LocalTaskHandler = std::function<boost::asio::awaitable<Replies>(const wire::ClientMessage&)>;
boost::asio::awaitable<Replies> handle_task_request(std::shared_ptr<DaemonState> state,
                                                    const wire::ClientMessage& message, LocalTaskHandler local);

// A routed notes request whose node field has been taken out (`node_id`, as the client sent
// it): the completed replies, every Error turned into the request's notes error reply.
boost::asio::awaitable<Replies> handle_notes_request(std::shared_ptr<DaemonState> state, wire::ClientMessage message,
                                                     std::optional<std::string> node_id);

// ListOsUsers and GetDaemonLog: served here or by the member they name.
boost::asio::awaitable<Replies> handle_diagnostics_request(std::shared_ptr<DaemonState> state,
                                                           const wire::ClientMessage& message);

}  // namespace velk::server
