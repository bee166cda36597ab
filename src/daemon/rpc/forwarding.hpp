#pragma once
// Forwarding one client request to another node and turning the answer, or why there is
// none, into the replies of the request's family. The request and the error builder are
// borrowed: callers keep them alive until the returned awaitable completes.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/rpc/replies.hpp"
#include "util/uuid.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk {
class ClusterLink;
}

namespace velk::server {

// The serving node's replies, or the step at which the forward failed and why.
struct ForwardOutcome {
    enum class Failure { none, not_clustered, serialize, reach, parse };
    Failure failure = Failure::none;
    std::string cause;
    Replies replies;
};

// Sends `request` (already without its node field) to `target` and parses the answer as a JSON
// array of ServerMessage. Never throws for a failed forward.
boost::asio::awaitable<ForwardOutcome> forward_client_request(ClusterLink& cluster, Uuid target,
                                                              const wire::ClientMessage& request);

// Task requests: the serving node's replies in order, or one Error
// ("not in a cluster - cannot target another node", "failed to serialize task request: …",
// "failed to reach target node: …", "invalid response from peer node").
boost::asio::awaitable<Replies> forward_task_request(ClusterLink& cluster, Uuid target,
                                                     const wire::ClientMessage& request);
// Notes requests: the same shape with "failed to serialize notes request: …".
boost::asio::awaitable<Replies> forward_notes_request(ClusterLink& cluster, Uuid target,
                                                      const wire::ClientMessage& request);

// Host requests: the last reply of the serving node, or the family's error reply built by
// `family_error` from one of "target node is remote but this daemon is standalone",
// "failed to serialize forwarded request: …", "failed to reach peer node: …",
// "invalid response from peer: …", "peer returned no message".
using FamilyError = std::function<wire::ServerMessage(std::string message)>;
boost::asio::awaitable<wire::ServerMessage> forward_host_request(ClusterLink& cluster, Uuid target,
                                                                 const wire::ClientMessage& request,
                                                                 const FamilyError& family_error);

// ListOsUsers and GetDaemonLog: the member's replies, Error "failed to reach peer node: …", or,
// when the answer does not parse, the error log "failed to parse peer <variant> response" and
// Error "invalid response from peer node".
boost::asio::awaitable<Replies> forward_diagnostics_request(ClusterLink& cluster, Uuid target,
                                                            const wire::ClientMessage& request);

}  // namespace velk::server
