#pragma once
// The door of the client port's HTTP routes that take a bearer token (/notifications, /metrics,
// /clients/…): the daemon's token or the cluster token, counted and audited like /ws logins.
#include "daemon/net/http_types.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velk::rpc {

struct DaemonState;

// The token of an Authorization value: after "Bearer ", else the whole value; empty when the
// value is absent or holds a byte outside visible ASCII and TAB.
std::string presented_token(std::optional<std::string_view> authorization);
// Whether a presented token is the daemon's token or the (non-empty) cluster token.
bool holds_daemon_or_cluster_token(const DaemonState& state, const std::string& token);

// 429 while the request's source is blocked for failed tokens, 401 when `token` does not hold
// (counted by the limiter of /ws logins), nothing when the request may go on. `audited`: both
// refusals are written to the audit log.
std::optional<int> bearer_refusal(DaemonState& state, const net::HttpRequest& request, const std::string& token,
                                  bool audited);

}  // namespace velk::rpc
