#include "daemon/host/notifications_route.hpp"

#include <charconv>

#include "daemon/host/system_handlers.hpp"
#include "daemon/rpc/route_door.hpp"
#include "wire/json/writer.hpp"

namespace velk::host {

namespace asio = boost::asio;

namespace {

// Keys in ascending byte order, as a generic JSON map writes them.
std::string notifications_body(const NotificationsResult& r) {
    std::string out = "{\"items\":[";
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
    std::string text = (negative ? "-" : "") + std::string(s);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return 0;
    return v;
}

net::Handler make_notifications_handler(NeedsOf<HostNeeds> needs) {
    return [needs](net::HttpRequest request) -> asio::awaitable<net::HttpResponse> {
        auto daemon = needs();
        // Bearer tokens are guessed here as on /ws: the same limiter counts the failures.
        if (auto refused = daemon.door->refusal(request, rpc::presented_token(request.header("authorization")), true))
            co_return std::move(*refused);
        auto result =
            co_await get_notifications_fan_out(std::move(daemon), parse_since_ms(request.query_param("since_ms")));
        co_return net::HttpResponse::json(200, notifications_body(result));
    };
}

}  // namespace velk::host
