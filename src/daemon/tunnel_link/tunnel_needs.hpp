#pragma once
// What the relay tunnel reaches of the daemon: the configuration its switch is saved in and the
// restart that takes it up; the cluster node its peers reach, and the client connection task its
// clients are served by.
#include <atomic>
#include <memory>
#include <string_view>

#include "daemon/core/module_needs.hpp"
#include "daemon/net/ws_endpoint.hpp"

namespace velk {
class ClusterLink;
class SharedConfig;
class StopRequests;
class TaskScope;
namespace rpc {
class AuthRateLimiter;
}
}  // namespace velk

namespace velk::tunnel_link {

struct TunnelNeeds {
    // This module's name as the server of its peer kinds (server= in peer_message.wire).
    static constexpr std::string_view peer_server = "tunnel";
    std::shared_ptr<SharedConfig> config;
    std::shared_ptr<StopRequests> stop;
    // Where the save and the restart run, once the switch is answered.
    std::shared_ptr<TaskScope> tasks;
    // The node behind it dials and serves "tunnel:" peers.
    std::shared_ptr<ClusterLink> cluster;
    net::ServeClient serve_client;
    // No connection is taken in once it is set.
    std::shared_ptr<const std::atomic<bool>> draining;
    // Where each tunnel client's failed logins count, as on the client port.
    std::shared_ptr<rpc::AuthRateLimiter> auth_rate_limiter;
};

}  // namespace velk::tunnel_link
