/*
 * Serves the durable notifications behind a bearer token check that the metrics route uses too. A
 * request's Authorization value is reduced to a token, which must pass the rate limiter and match
 * an accepted token before the fan-out runs and its result is written as JSON. The limiter in
 * `DaemonState` outlives the request: a failed token counts against later requests from the same
 * address.
 */
#include "daemon/net/notifications_route.hpp"

#include <charconv>

#include "daemon/rpc/audit.hpp"
#include "daemon/rpc/auth.hpp"
#include "daemon/core/daemon_state.hpp"
#include "daemon/config/effective_settings.hpp"
#include "daemon/host/system_handlers.hpp"
#include "wire/json/writer.hpp"

namespace velk::net {

namespace asio = boost::asio;

namespace {

// Keys in ascending byte order, as a generic JSON map writes them.
std::string notifications_body(const host::NotificationsResult& r) {
    std::string out = "{\"items\":[";
    // While any client is active the items are withheld: the answer is an empty list, still with
    // `now_ms`.
    if (r.active_clients == 0) {
        bool first = true;
        for (const auto& n : r.items) {
            if (!first) out.push_back(',');
            first = false;
            out += "{\"body\":";
            json::write_string(out, n.body);
            out += ",\"created_at_ms\":" + std::to_string(n.created_at_ms) + ",\"id\":";
            json::write_string(out, n.id);
            out += ",\"kind\":";
            json::write_string(out, n.kind);
            // `node_id` and `session_id` are left out when unset, never written as null.
            if (n.node_id) {
                out += ",\"node_id\":";
                json::write_string(out, *n.node_id);
            }
            if (n.session_id) {
                out += ",\"session_id\":";
                json::write_string(out, *n.session_id);
            }
            out += ",\"title\":";
            json::write_string(out, n.title);
            out.push_back('}');
        }
    }
    out += "],\"now_ms\":" + std::to_string(r.now_ms) + "}";
    return out;
}

}  // namespace

std::string presented_token(std::optional<std::string_view> authorization) {
    if (!authorization) return {};
    for (unsigned char c : *authorization)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return {};
    std::string_view v = *authorization;
    // The prefix must match in case: "Bearer abc" gives "abc", while "bearer abc" stays whole and
    // is compared as such.
    if (v.starts_with("Bearer ")) v.remove_prefix(7);
    return std::string(v);
}

bool holds_daemon_or_cluster_token(const DaemonState& state, const std::string& token) {
    std::optional<std::string> cluster_token;
    if (auto config = state.config->get(); config->cluster) cluster_token = config->cluster->cluster_token;
    // The emptiness checks keep an unset daemon token or a blank cluster token from being matched
    // by a request that presents nothing.
    return !token.empty() && ((!state.auth_token.empty() && rpc::constant_time_eq(token, state.auth_token)) ||
                              (cluster_token && !is_blank(*cluster_token) && rpc::constant_time_eq(token, *cluster_token)));
}

std::optional<int> bearer_refusal(DaemonState& state, const boost::asio::ip::address& ip, const std::string& token,
                                  bool audited) {
    auto& limiter = *state.auth_rate_limiter;
    // The block is checked before the token, so a blocked address gets 429 even with the right
    // token, and that attempt is not recorded as a further failure.
    if (limiter.check_auth_rate_limit(ip)) {
        if (audited) rpc::audit_auth_rate_limited(*state.audit_log, ip);
        return 429;
    }
    if (holds_daemon_or_cluster_token(state, token)) return std::nullopt;
    if (audited) rpc::audit_auth_failure(*state.audit_log, ip);
    // A request without the header arrives here with an empty token, so it counts as a failure
    // too.
    limiter.record_auth_failure(ip);
    return 401;
}

std::int64_t parse_since_ms(const std::optional<std::string>& value) {
    if (!value || value->empty()) return 0;
    std::string_view s = *value;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    for (char c : s)
        if (c < '0' || c > '9') return 0;
    // `from_chars` takes a minus but no plus, so the sign is stripped above and only a minus is
    // put back. Parsing it together with the digits lets "-9223372036854775808" through, while
    // "9223372036854775808" overflows and gives 0.
    std::string text = (negative ? "-" : "") + std::string(s);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return 0;
    return v;
}

Handler make_notifications_handler(std::shared_ptr<DaemonState> state) {
    return [state](const HttpRequest& request) -> asio::awaitable<HttpResponse> {
        // Bearer tokens are guessed here as on /ws: the same limiter counts the failures.
        const auto ip = request.peer.address();
        if (auto refused = bearer_refusal(*state, ip, presented_token(request.header("authorization")), true))
            co_return HttpResponse::empty(*refused);
        auto result = co_await host::get_notifications_fan_out(state, parse_since_ms(request.query_param("since_ms")));
        co_return HttpResponse::json(200, notifications_body(result));
    };
}

}  // namespace velk::net
