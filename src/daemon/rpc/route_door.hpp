#pragma once
// The door of the client port's HTTP routes that take a bearer token (/notifications, /metrics,
// /clients/…): the daemon's token or the cluster token, counted and audited like /ws logins.
#include "daemon/net/http_types.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk {
class SharedConfig;
}

namespace velk::rpc {

class AuditLog;
class AuthRateLimiter;

// The token of an Authorization value: after "Bearer ", else the whole value; empty when the
// value is absent or holds a byte outside visible ASCII and TAB.
std::string presented_token(std::optional<std::string_view> authorization);

// Shared by the routes: the tokens they accept, the limiter of /ws logins and its audit log.
class RouteDoor {
public:
    // `config`: the cluster token, as it stands at each request.
    RouteDoor(std::shared_ptr<const SharedConfig> config, std::string auth_token,
              std::shared_ptr<AuthRateLimiter> limiter, std::shared_ptr<AuditLog> audit);

    // Whether a presented token is the daemon's token or the (non-empty) cluster token.
    bool holds_daemon_or_cluster_token(const std::string& token) const;
    // 429 with Retry-After while the request's source is blocked for failed tokens, 401 when
    // `token` does not hold (counted by the limiter of /ws logins), nothing when the request may
    // go on. `audited`: both refusals are written to the audit log.
    std::optional<net::HttpResponse> refusal(const net::HttpRequest& request, const std::string& token,
                                             bool audited) const;

private:
    std::shared_ptr<const SharedConfig> config_;
    std::string auth_token_;
    std::shared_ptr<AuthRateLimiter> limiter_;
    std::shared_ptr<AuditLog> audit_;
};

}  // namespace velk::rpc
