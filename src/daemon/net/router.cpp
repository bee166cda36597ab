/*
 * Matches requests to routes by path segments and gives the answers their cross-origin headers.
 * `decide` yields either a finished answer or a pointer to a route; `handle` runs that route and
 * then calls `finish`, which appends headers without looking for existing ones and so must run
 * once per response. Routes are tried in the order they were added and the first whose path fits
 * wins, so a literal path must be registered before a pattern that also fits it. The pointer leads
 * into `routes_`, so no route may be added while a request is running.
 */
#include "daemon/net/router.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <cctype>

namespace velk::net {
namespace {

// Empty segments are kept: "/a/b" gives "a" and "b", while "/a/" gives "a" and "", so a trailing
// slash makes a different path. "/" and an empty path both give one empty segment.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    if (!path.empty() && path.front() == '/') i = 1;
    while (i <= path.size()) {
        auto slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        out.emplace_back(path.substr(i, slash - i));
        i = slash + 1;
    }
    return out;
}

// Segments are compared and captured as they came, without percent-decoding.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
             std::map<std::string, std::string>* params) {
    if (pattern.size() != path.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const auto& p = pattern[i];
        if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
            // A placeholder needs some text: "/x/{id}" does not match "/x/".
            if (path[i].empty()) return false;
            if (params) (*params)[p.substr(1, p.size() - 2)] = path[i];
        } else if (p != path[i]) {
            return false;
        }
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "a+b%21" gives "a b!". A "%" not followed by two hex digits is kept as it stands, so "100%" and
// "%zz" come out unchanged.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view lower_name) const {
    // The comparison is exact, so it relies on `headers` holding its names in lower case.
    for (const auto& [k, v] : headers) {
        if (k == lower_name) return std::string_view(v);
    }
    return std::nullopt;
}

std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
    std::string_view q = query;
    while (!q.empty()) {
        auto amp = q.find('&');
        auto pair = q.substr(0, amp);
        auto eq = pair.find('=');
        // The name is decoded before it is compared, and the first match wins: in "a=1&a=2", "a"
        // is "1". A name without "=" gives an empty string, whereas an absent one gives nothing.
        if (percent_decode(pair.substr(0, eq)) == name) {
            return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

HttpResponse HttpResponse::text(unsigned status, std::string body, std::string content_type) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("content-type", std::move(content_type));
    return r;
}

HttpResponse HttpResponse::json(unsigned status, std::string body) {
    return text(status, std::move(body), "application/json");
}

HttpResponse HttpResponse::empty(unsigned status) {
    HttpResponse r;
    r.status = status;
    return r;
}

HttpResponse& HttpResponse::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

void Router::get(std::string pattern, Handler handler) {
    routes_.push_back(Route{split_path(pattern), std::move(handler), nullptr});
}

void Router::upgrade(std::string pattern, UpgradeHandler handler) {
    routes_.push_back(Route{split_path(pattern), nullptr, std::move(handler)});
}

Router::Decision Router::decide(HttpRequest& request) const {
    if (request.method == "OPTIONS") {
        // Every OPTIONS request is a preflight, answered here whatever the path.
        HttpResponse r = HttpResponse::empty(200);
        r.with_header("access-control-allow-methods", "*").with_header("access-control-allow-headers", "*");
        return {std::move(r), nullptr};
    }
    auto segments = split_path(request.path);
    for (const auto& route : routes_) {
        // Each route gets a fresh map, because a failed match may leave captures from its earlier
        // segments.
        std::map<std::string, std::string> params;
        if (!matches(route.segments, segments, &params)) continue;
        // The path is settled before the method, so a POST gets 405 where a route fits and 404
        // elsewhere; upgrade routes are held to the same methods.
        if (request.method != "GET" && request.method != "HEAD") {
            return {HttpResponse::empty(405).with_header("allow", "GET,HEAD"), nullptr};
        }
        request.params = std::move(params);
        return {std::nullopt, &route};
    }
    return {HttpResponse::empty(404), nullptr};
}

void Router::finish(const HttpRequest& request, HttpResponse& response) {
    response.headers.emplace_back("access-control-allow-origin", "*");
    response.headers.emplace_back("access-control-expose-headers", "*");
    response.headers.emplace_back("vary", "origin, access-control-request-method, access-control-request-headers");
    if (request.method == "HEAD") {
        // The length the GET answer would have, without its body.
        response.headers.emplace_back("content-length", std::to_string(response.body.size()));
        // Cleared only after its size was taken, or the length would read 0.
        response.body.clear();
    }
}

boost::asio::awaitable<HttpResponse> Router::handle(HttpRequest request) const {
    auto decision = decide(request);
    HttpResponse response;
    // `route` is null whenever `immediate` is set, so this test has to come before the pointer is
    // used.
    if (decision.immediate) {
        response = std::move(*decision.immediate);
    } else if (decision.route->handler) {
        response = co_await decision.route->handler(request);
    } else {
        // Upgrades need a live connection; only the transport can run them.
        response = HttpResponse::empty(426);
    }
    finish(request, response);
    co_return response;
}

}  // namespace velk::net
