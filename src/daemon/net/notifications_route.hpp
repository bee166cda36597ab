#pragma once
// GET /notifications: the cluster's durable notifications since a moment, for holders of the
// daemon token or the cluster token.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/net/router.hpp"

namespace velk {
struct DaemonState;
}

namespace velk::server {

Handler make_notifications_handler(std::shared_ptr<DaemonState> state);

// The token of an Authorization value: after "Bearer ", else the whole value; empty when the
// value is absent or holds a byte outside visible ASCII and TAB.
std::string presented_token(std::optional<std::string_view> authorization);
// Whether a presented token is the daemon's token or the (non-empty) cluster token.
bool holds_daemon_or_cluster_token(const DaemonState& state, const std::string& token);
// A signed 64-bit decimal with an optional sign; 0 for anything else.
std::int64_t parse_since_ms(const std::optional<std::string>& value);

}  // namespace velk::server
