#pragma once
// The update requests that need no download of their own: the remote-update settings, the
// refused daemon upload, and where an update's manifest comes from.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "daemon/update/self_update.hpp"
#include "util/awaitable.hpp"
#include "wire/answer.hpp"
#include "wire/server_message.hpp"

namespace velk {
class SharedConfig;
struct UpdateSection;
}  // namespace velk

namespace velk::update {

wire::RemoteUpdateSettings settings_from_update_section(const UpdateSection& section);
UpdateSection update_section_from_settings(const wire::RemoteUpdateSettings& settings);

// "manifest.json" (semi-stable) or "manifest-unstable.json" under the section's URL; none when
// the section has no URL.
std::optional<std::string> manifest_url_for_channel(const UpdateSection& section);

wire::Answer<wire::ClientMessageKind::GetRemoteUpdateSettings> get_remote_update_settings(const UpdateNeeds& daemon);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SetRemoteUpdateSettings>> set_remote_update_settings(
    UpdateNeeds daemon, wire::RemoteUpdateSettings settings);
wire::server_message::DaemonUpdateAck refuse_daemon_upload();

// The request's URL and token, else those of the [update] section (its default when absent).
std::pair<std::string, std::optional<std::string>> resolve_update_source(const SharedConfig& config,
                                                                         const std::optional<std::string>& manifest_url,
                                                                         const std::optional<std::string>& token);

// Updates every node that is behind the manifest, this one last (peers need the cluster node).
boost::asio::awaitable<void> cluster_self_update_from_url(UpdateNeeds daemon, std::optional<std::string> manifest_url,
                                                          std::optional<std::string> token, bool refresh_artifacts,
                                                          Requester requester);

// Updates one named node; on this node (or without a cluster) the update runs here.
boost::asio::awaitable<void> relay_self_update_task(UpdateNeeds daemon, std::string target,
                                                    std::optional<std::string> manifest_url,
                                                    std::optional<std::string> token, bool refresh_artifacts,
                                                    Requester requester);

}  // namespace velk::update
