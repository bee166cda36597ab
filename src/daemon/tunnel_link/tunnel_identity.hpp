#pragma once
// The tunnel identity of this run: the secret key of `[tunnel]` when the tunnel is enabled and
// the key decodes, with the endpoint id and relay URL announced to peers and clients.
#include <optional>
#include <string>

#include "daemon/config/daemon_config.hpp"
#include "tunnel/tunnel_key.hpp"

namespace velk::tunnel_link {

struct TunnelIdentity {
    tunnel::TunnelSecretKey key{};
    std::string endpoint_id;  // 64 lower-case hex characters
    std::string relay_url;    // the effective relay URL
};

// Nothing when the tunnel is off for this run; a missing or bad key is logged (with `log`
// set) and turns the tunnel off without touching the configuration file.
std::optional<TunnelIdentity> resolve_tunnel_identity(const DaemonConfig& config, bool log);

}  // namespace velk::tunnel_link
