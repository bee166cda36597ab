#include "daemon/update/manifest.hpp"

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "util/error.hpp"
#include "util/remote_update.hpp"
#include "wire/json_text.hpp"

namespace velk::update {

wire::RemoteUpdateManifest parse_manifest(const std::string& body) {
    try {
        return wire::from_json_text<wire::RemoteUpdateManifest>(body);
    } catch (const std::exception& e) {
        throw Error::with_context("parsing manifest body as JSON (first 200 bytes: " + body.substr(0, 200) + ")", e);
    }
}

boost::asio::awaitable<wire::RemoteUpdateManifest> fetch_manifest(http::Client client, std::string url) {
    log::info(log_target::update, "fetching remote update manifest", {{"url", url}});
    auto job = [client, url] { return remote_update::fetch_manifest_body(client, url); };
    std::string body = co_await run_blocking(std::move(job));
    auto manifest = parse_manifest(body);
    log::info(log_target::update, "remote manifest received",
              {{"version", manifest.version}, {"artifacts", manifest.artifacts.size()}});
    co_return manifest;
}

std::optional<wire::RemoteArtifact> find_manifest_artifact(const wire::RemoteUpdateManifest& manifest,
                                                           wire::RemoteArtifactKind kind, const std::string& platform) {
    for (const auto& a : manifest.artifacts) {
        if (a.kind == kind && a.platform == platform) return a;
    }
    return std::nullopt;
}

boost::asio::awaitable<std::string> download_artifact(http::Client client, std::string manifest_url,
                                                      wire::RemoteArtifact artifact) {
    remote_update::check_artifact_size(artifact.size);
    log::info(log_target::update, "downloading remote update artifact",
              {{"url", remote_update::resolve_artifact_url(manifest_url, artifact.url)},
               {"filename", artifact.filename},
               {"expected_size", artifact.size}});
    auto job = [client, manifest_url,
                ref = remote_update::ArtifactRef{artifact.url, artifact.filename, artifact.sha256, artifact.size}] {
        return remote_update::download_artifact(client, manifest_url, ref);
    };
    co_return co_await run_blocking(std::move(job));
}

}  // namespace velk::update
