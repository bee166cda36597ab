#include "daemon/discovery/identify_probe.hpp"

#include "daemon/discovery/identify_attempts.hpp"

#include <chrono>

#include "daemon/core/runtime.hpp"
#include "util/http.hpp"
#include "wire/json/reader.hpp"

namespace velk::discovery {

namespace identify_detail {

IdentifyResult identified_by(unsigned status, const std::string& body) {
    if (status < 200 || status > 299) return {};
    json::Value doc;
    try {
        doc = json::parse(body);
    } catch (const std::exception&) {
        return {};
    }
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        if (doc.kind() != json::Kind::Object) return std::nullopt;
        const auto* v = doc.find(key);
        if (!v || v->kind() != json::Kind::String || v->as_string().empty()) return std::nullopt;
        return v->as_string();
    };
    IdentifyResult r;
    r.reachable = true;
    r.is_velk_daemon = true;
    r.display_name = text("name");
    r.daemon_version = text("version");
    return r;
}

}  // namespace identify_detail

namespace {

// The version a daemon's plain /identify reports (its answer to a refused login may carry none).
boost::asio::awaitable<std::optional<std::string>> identify_version(std::string address) {
    auto job = [url = "http://" + address + "/identify"]() -> std::optional<std::string> {
        try {
            auto client = http::build_http_client().timeout(std::chrono::seconds(3)).build();
            auto res = client.get(url);
            return identify_detail::identified_by(static_cast<unsigned>(res.status), res.body).daemon_version;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    co_return co_await run_blocking(std::move(job));
}

std::optional<identify_detail::HostPort> split_address(const std::string& address) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return std::nullopt;
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return identify_detail::HostPort{host, address.substr(colon + 1)};
}

}  // namespace

boost::asio::awaitable<IdentifyResult> probe_identify(std::string address) {
    auto hp = split_address(address);
    if (!hp) co_return IdentifyResult{};
    if (auto r = co_await identify_detail::websocket_attempt(address, *hp)) {
        if (r->is_velk_daemon && !r->daemon_version) r->daemon_version = co_await identify_version(address);
        co_return *r;
    }
    co_return co_await identify_detail::https_attempt(address, *hp);
}

}  // namespace velk::discovery
