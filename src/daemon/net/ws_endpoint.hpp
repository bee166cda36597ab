#pragma once
// The /ws route: refuses upgrades while the daemon drains, otherwise accepts the WebSocket and
// runs the client connection task on it.
#include <memory>

#include "daemon/net/router.hpp"

namespace velk {
struct DaemonState;
}

namespace velk::net {

// Incoming WebSocket message limits: before authentication, and after it.
inline constexpr std::uint64_t kPreAuthMessageLimit = 64 * 1024;
inline constexpr std::uint64_t kMessageLimit = 256ull * 1024 * 1024;

UpgradeHandler make_ws_handler(std::shared_ptr<DaemonState> state);

}  // namespace velk::net
