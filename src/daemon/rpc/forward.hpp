#pragma once
// The one way a request reaches another node: sent as a forwarded request, answered with the
// serving node's replies or with why there are none.

#include <chrono>
#include <string>

#include "daemon/rpc/replies.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/client_message.hpp"

namespace velk {
class ClusterLink;
}

namespace velk::rpc {

// How long a forward waits for the serving node's answer: a node-targeted, project or team
// request; a request about one session (its owner answers at once or not at all); a new session
// or team started on another node.
inline constexpr std::chrono::milliseconds kForwardTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kSessionForwardTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kSpawnForwardTimeout = std::chrono::seconds(35);

struct Forwarded {
    enum class Failure {
        none,
        not_clustered,  // this daemon has no other node to send it to
        encode,         // the request could not be written as JSON
        not_connected,  // no link to the node stands: the request never left
        unreachable,    // the node went away or did not answer in time
        garbled,        // its answer is not a JSON array of replies
    };
    Failure failure = Failure::none;
    // Unreachable because the link it went out on ended before its answer came (not a time-out
    // with the link up): asking again on the node's next link is safe for a replayable request.
    bool link_ended = false;
    std::string cause;
    Replies replies;
};

// Sends `request` to `target` and waits up to `timeout` for its replies. Never throws for a
// failed forward; a cancellation stays one.
boost::asio::awaitable<Forwarded> forward(Lasting<ClusterLink> cluster, Uuid target, wire::ClientMessage request,
                                          std::chrono::milliseconds timeout = kForwardTimeout);

}  // namespace velk::rpc
