#pragma once
// GET /notifications: the cluster's durable notifications since a moment, for holders of the
// daemon token or the cluster token.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "daemon/net/router.hpp"

namespace velk {
struct DaemonState;
}

namespace velk::net {

Handler make_notifications_handler(std::shared_ptr<DaemonState> state);

// The token of an Authorization value: after "Bearer ", else the whole value; empty when the
// value is absent or holds a byte outside visible ASCII and TAB.
std::string presented_token(std::optional<std::string_view> authorization);
// Whether a presented token is the daemon's token or the (non-empty) cluster token.
bool holds_daemon_or_cluster_token(const DaemonState& state, const std::string& token);

// The door of a route that takes a bearer token: 429 while the address is blocked for failed
// tokens, 401 when `token` does not hold (counted by the limiter of /ws logins), nothing when the
// request may go on. `audited`: both refusals are written to the audit log.
std::optional<int> bearer_refusal(DaemonState& state, const boost::asio::ip::address& peer, const std::string& token,
                                  bool audited);
// A signed 64-bit decimal with an optional sign; 0 for anything else.
std::int64_t parse_since_ms(const std::optional<std::string>& value);

}  // namespace velk::net
