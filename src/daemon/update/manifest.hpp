#pragma once
// Reading a release manifest and fetching its artifacts, on top of util/remote_update.

#include <optional>
#include <string>

#include "util/awaitable.hpp"
#include "util/http.hpp"
#include "wire/release.hpp"

namespace velk::update {

// Decodes a manifest body; throws with "parsing manifest body as JSON (first 200 bytes: …)".
wire::RemoteUpdateManifest parse_manifest(const std::string& body);

boost::asio::awaitable<wire::RemoteUpdateManifest> fetch_manifest(http::Client client, std::string url);

// The first artifact of that kind and platform, in manifest order.
std::optional<wire::RemoteArtifact> find_manifest_artifact(const wire::RemoteUpdateManifest& manifest,
                                                           wire::RemoteArtifactKind kind, const std::string& platform);

boost::asio::awaitable<std::string> download_artifact(http::Client client, std::string manifest_url,
                                                      wire::RemoteArtifact artifact);

}  // namespace velk::update
