#pragma once
// The relay tunnel: when `[tunnel]` is enabled, this daemon registers with its relay under the
// endpoint id of its secret key and serves clients and peers that come through it; a clustered
// daemon also dials "tunnel:" peers through the relay.
#include <memory>

#include "daemon/core/daemon_module.hpp"
#include "daemon/tunnel_link/tunnel_needs.hpp"

namespace velk::tunnel_link {
std::unique_ptr<DaemonModule> make_tunnel_module(NeedsOf<TunnelNeeds> needs);
}
