/*
 * Fetches release manifests and artifacts over HTTP and decides whether to accept them. A caller
 * builds a client from the manifest URL and an optional token, reads the manifest body with it,
 * then downloads an artifact whose URL may be relative to the manifest's. The same URL rule is
 * applied before both kinds of request and again on redirects. A download is measured and hashed
 * chunk by chunk, and its bytes are returned only after the status and the digest have been
 * accepted. Refusals and transport failures are thrown, while rewriting a former URL yields
 * nothing when it does not apply.
 */
#include "util/remote_update.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "util/curl_library.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"
#include "util/test_hooks.hpp"

namespace velk::remote_update {

namespace {

// Bounds the memory reserved on the strength of a declared size alone to 64 MiB; a larger artifact
// grows the buffer as its bytes arrive.
constexpr std::size_t kReserveCap = 67108864;

// Judges the text alone and resolves no names. Brackets around an IPv6 host are stripped first, so
// "[::1]" is accepted like "::1".
bool is_loopback_host(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (host == "localhost" || host == "::1") return true;
    // A dotted IPv4 literal in 127.0.0.0/8.
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

std::string body_text(const http::Response& response) { return response.body; }

}  // namespace

// The label is fixed at build time by the VELK_PLATFORM macro; a build without it has no label.
std::optional<std::string> current_platform() {
#ifdef VELK_PLATFORM
    return std::string(VELK_PLATFORM);
#else
    return std::nullopt;
#endif
}

void check_update_url(const std::string& url) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    // Tested before the parse result, so that a reported load failure is not blamed on the URL.
    if (const auto& why = http::curl_load_failure(); !why.empty()) throw Error(why);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        throw Error("invalid update URL: " + url);
    }
    char* scheme = nullptr;
    char* host = nullptr;
    // A part that cannot be read leaves its pointer null and becomes an empty string below. The
    // strings curl allocates are copied and freed before the refusal can throw.
    curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
    std::string s = scheme ? scheme : "";
    std::string h = host ? host : "";
    curl_free(scheme);
    curl_free(host);
    if (s == "https") return;
    if (s == "http" && is_loopback_host(h)) return;
    throw Error("refusing update URL " + url + ": only https is allowed (plain http only for loopback addresses)");
}

std::optional<std::string> rewrite_legacy_update_url(std::string_view url) {
    // Former host, current host: the web site and the download host.
    static constexpr std::pair<std::string_view, std::string_view> kMoved[] = {
        {"velk.dev", "pelora.dev"},
        {"download.velk.dev", "download.pelora.dev"},
    };
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!url.empty() && is_space(url.front())) url.remove_prefix(1);
    while (!url.empty() && is_space(url.back())) url.remove_suffix(1);
    // Nothing but whitespace counts as no URL, not as an error.
    if (url.empty()) return std::nullopt;
    // A URL whose text neither names the former domain (a part of both hosts) nor escapes a
    // character of its host has neither host: the start asks this of every configured URL, and
    // parsing it would load libcurl for nothing.
    std::string lower(url);
    // Only this copy is lowered, for the search; the parse below takes the original text, so the
    // case of its path and query survives.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find(kMoved[0].first) == std::string::npos && lower.find('%') == std::string::npos) return std::nullopt;
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    // The copy supplies the terminating NUL that curl needs and a string_view does not promise.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* raw_host = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK || !raw_host) return std::nullopt;
    std::string host = raw_host;
    curl_free(raw_host);
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The entire host has to be equal. "xvelk.dev" contains the former name and so gets past the
    // text search, but it is left alone here.
    const auto* moved =
        std::find_if(std::begin(kMoved), std::end(kMoved), [&](const auto& m) { return m.first == host; });
    if (moved == std::end(kMoved)) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_HOST, std::string(moved->second).c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* out = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string result = out;
    curl_free(out);
    return result;
}

http::Client self_update_http_client(const std::optional<std::string>& token, const std::string& manifest_url) {
    auto builder = http::build_http_client();
    builder.default_header("User-Agent", kUserAgent);
    if (token) {
        std::string value = "Bearer " + *token;
        // A line break in the token could end the header and begin another, so control bytes other
        // than tab are refused. The unsigned type matters: as negative values, bytes from 0x80 up
        // would also fall below 0x20.
        for (unsigned char c : value) {
            if ((c < 0x20 && c != '\t') || c == 0x7F) {
                throw Error("invalid bearer token (cannot encode as header): failed to parse header value");
            }
        }
        builder.origin_header(manifest_url, "Authorization", std::move(value));
    }
    // Tests serve releases over HTTPS on loopback with a certificate of their own.
    if (const auto roots = test_hooks::trust_roots_file()) {
        std::ifstream in(*roots, std::ios::binary);
        std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that could not be opened has its fail bit set without the end-of-file bit, which
        // this test catches before an empty PEM text is added.
        if (!in.good() && !in.eof()) throw Error("cannot read " + *roots);
        builder.add_root_pem(std::move(pem));
    }
    // Each hop is held to what the first URL is held to, and once on https a release stays there.
    builder.timeout(std::chrono::seconds(600))
        .connect_timeout(std::chrono::seconds(10))
        .check_redirects([](const std::string& from, const std::string& to) {
            // Refuses by throwing, as it does for a first URL.
            check_update_url(to);
            const auto on_https = [](const std::string& url) {
                return http::url_origin(url).value_or("").starts_with("https://");
            };
            if (on_https(from) && !on_https(to))
                throw Error("refusing redirect from " + from + " to " + to + ": it leaves https");
        });
    try {
        return builder.build();
    } catch (const std::exception& e) {
        throw Error::with_context("failed to build the update HTTP client", e);
    }
}

// The number is part of the text: 404 gives "404 Not Found" and 418, which is not in the table,
// gives "418 <unknown status code>".
std::string status_text(long status) {
    static const std::map<long, const char*> phrases = {{200, "OK"},
                                                        {201, "Created"},
                                                        {202, "Accepted"},
                                                        {204, "No Content"},
                                                        {206, "Partial Content"},
                                                        {301, "Moved Permanently"},
                                                        {302, "Found"},
                                                        {304, "Not Modified"},
                                                        {307, "Temporary Redirect"},
                                                        {308, "Permanent Redirect"},
                                                        {400, "Bad Request"},
                                                        {401, "Unauthorized"},
                                                        {403, "Forbidden"},
                                                        {404, "Not Found"},
                                                        {405, "Method Not Allowed"},
                                                        {408, "Request Timeout"},
                                                        {409, "Conflict"},
                                                        {410, "Gone"},
                                                        {413, "Payload Too Large"},
                                                        {416, "Range Not Satisfiable"},
                                                        {429, "Too Many Requests"},
                                                        {500, "Internal Server Error"},
                                                        {501, "Not Implemented"},
                                                        {502, "Bad Gateway"},
                                                        {503, "Service Unavailable"},
                                                        {504, "Gateway Timeout"}};
    auto it = phrases.find(status);
    return std::to_string(status) + " " + (it == phrases.end() ? "<unknown status code>" : it->second);
}

std::string fetch_manifest_body(const http::Client& client, const std::string& url) {
    http::Response response;
    try {
        // Inside the try, so a refused URL also carries the "fetching manifest from" context.
        check_update_url(url);
        http::Request request;
        request.url = url;
        // Shorter than the 600 seconds the client was built with.
        request.timeout = std::chrono::seconds(20);
        request.body_limit = kManifestBodyLimit;
        response = client.send(request);
    } catch (const http::BodyTooLarge&) {
        // This handler has to precede the general one, which would otherwise take the exception
        // and lose the message naming the limit.
        throw Error("manifest body from " + url + " exceeds its limit of " + std::to_string(kManifestBodyLimit) +
                    " bytes - refusing");
    } catch (const std::exception& e) {
        throw Error::with_context("fetching manifest from " + url, e);
    }
    // Tested outside the try, so an HTTP status error is not wrapped as a transport failure. The
    // server's body text goes into the message.
    if (response.status < 200 || response.status > 299) {
        throw Error("manifest fetch failed: HTTP " + status_text(response.status) + ": " + body_text(response));
    }
    // A member of a local is not moved implicitly on return; without std::move the body would be
    // copied.
    return std::move(response.body);
}

// The ceiling itself is allowed: a declared 536870912 passes and 536870913 throws.
void check_artifact_size(std::uint64_t declared) {
    if (declared > kCeiling) {
        throw Error("artifact size " + std::to_string(declared) + " exceeds remote-update ceiling of " +
                    std::to_string(kCeiling) + " bytes");
    }
}

std::string resolve_artifact_url(const std::string& manifest_url, const std::string& artifact_url) {
    if (artifact_url.starts_with("http://") || artifact_url.starts_with("https://")) return artifact_url;
    auto slash = manifest_url.rfind('/');
    // With nothing to cut at, the text is returned unchanged, and download_artifact has
    // check_update_url judge it.
    if (slash == std::string::npos || slash == 0) return artifact_url;
    return manifest_url.substr(0, slash) + "/" + artifact_url;
}

bool digest_matches(std::string_view computed, std::string_view expected) {
    // Keeps a shortened digest from matching by its prefix, and keeps the index into expected
    // within range.
    if (computed.size() != expected.size()) return false;
    for (std::size_t i = 0; i < computed.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(computed[i])) !=
            std::tolower(static_cast<unsigned char>(expected[i]))) {
            return false;
        }
    }
    return true;
}

std::string download_artifact(const http::Client& client, const std::string& manifest_url,
                              const ArtifactRef& artifact) {
    std::string buffer;
    // The minimum is taken in 64 bits before the cast, so the value fits size_t whatever size was
    // declared.
    buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(artifact.size, kReserveCap)));
    check_artifact_size(artifact.size);
    const std::string url = resolve_artifact_url(manifest_url, artifact.url);
    Sha256 digest;
    std::uint64_t total = 0;
    // These flags record why the callback stopped the transfer. They are read both in the catch
    // and after it, so the right message appears whether the client throws or returns after a
    // stop.
    bool over = false;
    bool over_declared = false;
    const auto declared_exceeded = [&] {
        return Error("artifact body exceeded its declared size of " + std::to_string(artifact.size) +
                     " bytes - refusing");
    };
    http::Response response;
    std::string error_body;
    try {
        check_update_url(url);
        http::Request request;
        request.url = url;
        // An error status's body, read whole, is held to the ceiling as well.
        request.body_limit = kCeiling;
        response = client.stream(request, [&](std::string_view chunk) {
            // The sum sticks at the maximum instead of wrapping round; a wrapped total would look
            // small and pass both limits.
            total = total + chunk.size() < total ? UINT64_MAX : total + chunk.size();
            // Both limits are tested before the chunk is hashed or stored, so the one that crosses
            // a limit is not kept. With a declared size of 100 and chunks of 60 and 50, the total
            // reaches 110 and the buffer stays at 60 bytes.
            if (total > kCeiling) {
                over = true;
                return false;
            }
            // The declared size is a limit too: a host that sends more is not read to the ceiling.
            if (total > artifact.size) {
                over_declared = true;
                return false;
            }
            digest.update(chunk);
            buffer.append(chunk);
            return true;
        });
    } catch (const std::exception& e) {
        // BodyTooLarge concerns request.body_limit, which is the same ceiling, so it shares the
        // message of the callback's own stop.
        if (over || dynamic_cast<const http::BodyTooLarge*>(&e))
            throw Error("artifact body exceeded " + std::to_string(kCeiling) + " bytes - refusing");
        if (over_declared) throw declared_exceeded();
        throw Error::with_context("fetching artifact from " + url, e);
    }
    if (over) throw Error("artifact body exceeded " + std::to_string(kCeiling) + " bytes - refusing");
    if (over_declared) throw declared_exceeded();
    // Has to come before the digest test: an error status leaves the buffer empty and would
    // otherwise be reported as a sha256 mismatch.
    if (response.status < 200 || response.status > 299) {
        // The client keeps an error status's body out of the chunk callback, in the response.
        throw Error("artifact fetch failed: HTTP " + status_text(response.status) + ": " +
                    body_text(response).substr(0, 4096));
    }
    // Only bytes beyond the declared size are caught above; a body that ends early is left for the
    // digest to reject.
    std::string got = digest.finish_hex();
    if (!digest_matches(got, artifact.sha256)) {
        throw Error("sha256 mismatch for " + artifact.filename + " (expected " + artifact.sha256 + ", got " + got +
                    ")");
    }
    return buffer;
}

// Turns both versions into lists of numbers and compares them position by position, so 1.10 ranks
// above 1.9, which a text comparison would reverse.
std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
    auto parts = [](std::string_view v) {
        while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
        std::vector<std::uint64_t> out;
        std::size_t start = 0;
        while (true) {
            auto dot = v.find('.', start);
            std::string_view part =
                v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
            // Drops what follows a dash within the component: "1.2.0-rc1" gives 1, 2, 0 and
            // compares equal to "1.2.0".
            part = part.substr(0, part.find('-'));
            // from_chars does not accept a leading plus sign, so one is skipped here.
            if (!part.empty() && part.front() == '+') part.remove_prefix(1);
            std::uint64_t n = 0;
            auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
            // A component counts only if all of it is a number that fits 64 bits; otherwise it is
            // 0. The reset matters for "12x", where from_chars has already stored 12.
            if (ec != std::errc() || p != part.data() + part.size() || part.empty()) n = 0;
            out.push_back(n);
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
        return out;
    };
    auto x = parts(a), y = parts(b);
    // The first difference decides and a missing component counts as 0: 1, 15 against 1, 14, 9 is
    // settled at 15 over 14, and the 9 is not looked at.
    for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        std::uint64_t l = i < x.size() ? x[i] : 0, r = i < y.size() ? y[i] : 0;
        if (l != r) return l <=> r;
    }
    return std::strong_ordering::equal;
}

}  // namespace velk::remote_update
