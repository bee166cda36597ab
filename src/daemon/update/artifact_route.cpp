#include "daemon/update/artifact_route.hpp"

#include <charconv>

#include "daemon/core/runtime.hpp"
#include "daemon/rpc/route_door.hpp"
#include "daemon/update/artifact_store.hpp"

namespace velk::update {

namespace asio = boost::asio;

namespace {

bool visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<wire::ArtifactKind> kind_of(std::string_view text) {
    if (text == "cli") return wire::ArtifactKind::Cli;
    if (text == "app_installer") return wire::ArtifactKind::AppInstaller;
    if (text == "android_apk") return wire::ArtifactKind::AndroidApk;
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_range_start(std::optional<std::string_view> range, std::uint64_t size) {
    if (!range || !visible_ascii(*range)) return std::nullopt;
    std::string_view v = trim(*range);
    if (!v.starts_with("bytes=")) return std::nullopt;
    v.remove_prefix(6);
    if (v.find(',') != std::string_view::npos) return std::nullopt;
    auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    if (!trim(v.substr(dash + 1)).empty()) return std::nullopt;
    std::string_view number = trim(v.substr(0, dash));
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    if (number.empty()) return std::nullopt;
    for (char c : number)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t start = 0;
    auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), start);
    if (ec != std::errc() || p != number.data() + number.size()) return std::nullopt;
    if (start == 0 || start >= size) return std::nullopt;
    return start;
}

net::Handler make_client_artifact_handler(NeedsOf<UpdateNeeds> needs) {
    return [needs](net::HttpRequest request) -> asio::awaitable<net::HttpResponse> {
        const auto door = needs().door;
        std::string token;
        if (auto auth = request.header("authorization"); auth && visible_ascii(*auth)) {
            token = rpc::presented_token(auth);
        } else if (auto q = request.query_param("token")) {
            token = *q;
        }
        // Tokens guessed here count against the limiter of /ws logins, and are audited.
        if (auto refused = door->refusal(request, token, true)) {
            if (refused->status == 401) co_return net::HttpResponse::text(401, "invalid token");
            co_return std::move(*refused);
        }
        const std::string kind_text = request.params.count("kind") ? request.params.at("kind") : "";
        const std::string platform = request.params.count("platform") ? request.params.at("platform") : "";
        auto kind = kind_of(kind_text);
        if (!kind) co_return net::HttpResponse::text(400, "unknown kind: " + kind_text);
        // Reading and hashing a large file stays off the serving threads.
        auto load = [k = *kind, platform] { return load_client_artifact(k, platform); };
        auto artifact = co_await run_blocking(std::move(load));
        if (!artifact) co_return net::HttpResponse::text(404, "artifact not staged");
        // Header values must stay on one line: a name that cannot be carried is not served.
        for (unsigned char c : artifact->filename) {
            if (c < 0x20 || c == 0x7F) co_return net::HttpResponse::text(500, "artifact file name cannot be sent");
        }
        const std::uint64_t size = artifact->data.size();
        auto start = parse_range_start(request.header("range"), size);
        net::HttpResponse response;
        response.status = start ? 206 : 200;
        response.with_header("Content-Type", "application/octet-stream")
            .with_header("Accept-Ranges", "bytes")
            .with_header("X-Velk-Sha256", artifact->sha256)
            .with_header("X-Velk-Filename", artifact->filename)
            .with_header("X-Velk-Version", artifact->version);
        if (start) {
            response.with_header("Content-Range", "bytes " + std::to_string(*start) + "-" + std::to_string(size - 1) +
                                                      "/" + std::to_string(size));
            response.body = artifact->data.substr(*start);
        } else {
            response.body = std::move(artifact->data);
        }
        co_return response;
    };
}

}  // namespace velk::update
