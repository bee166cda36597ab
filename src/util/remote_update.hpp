#pragma once
// The HTTP side of updating from a release manifest: the update client, the manifest body,
// artifact downloads under a hard size ceiling with a SHA-256 check, and version comparison.
// Blocking, stateless: async callers wrap the calls in run_blocking.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/http.hpp"

namespace velk::remote_update {

// The largest artifact accepted, declared or received.
inline constexpr std::uint64_t kCeiling = 536870912;
// The largest manifest body read, whatever the answer's status: a manifest names a few
// artifacts in a few KiB.
inline constexpr std::uint64_t kManifestBodyLimit = 4u << 20;
inline constexpr const char* kUserAgent = "velk-self-update/0.1.0";

// The platform label of this build ("linux-x64").
std::optional<std::string> current_platform();

// Refuses URLs that are not https, except plain http to a loopback address.
void check_update_url(const std::string& url);

// The token goes as a bearer token to the manifest's own origin (scheme, host and port) only,
// never to an artifact host the manifest names. Throws "invalid bearer token (cannot encode as
// header): …" for a token with control bytes.
http::Client self_update_http_client(const std::optional<std::string>& token, const std::string& manifest_url);

// The manifest's body text (GET with a 20 s limit); a non-2xx status, a body over
// kManifestBodyLimit or a transport failure throws.
std::string fetch_manifest_body(const http::Client& client, const std::string& url);

void check_artifact_size(std::uint64_t declared);
std::string resolve_artifact_url(const std::string& manifest_url, const std::string& artifact_url);

struct ArtifactRef {
    std::string url;  // as the manifest wrote it
    std::string filename;
    std::string sha256;
    std::uint64_t size = 0;
};

// The artifact's bytes, checked against its declared size, the ceiling and its digest; reading
// stops as soon as more than the declared size has come. Anything else throws and nothing is kept.
std::string download_artifact(const http::Client& client, const std::string& manifest_url, const ArtifactRef& artifact);

// Whether a hex digest equals the expected one (ignoring letter case, same length).
bool digest_matches(std::string_view computed, std::string_view expected);

// Numeric comparison of dotted versions: "v1.15" > "1.14.9", "1.14" == "1.14.0".
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// The URL moved from a former distribution host to the current one (scheme, port, path, query
// and fragment kept); none when the URL does not parse or names any other host.
std::optional<std::string> rewrite_legacy_update_url(std::string_view url);

// The reason phrase of an HTTP status, "<unknown status code>" when unregistered.
std::string status_text(long status);

}  // namespace velk::remote_update
