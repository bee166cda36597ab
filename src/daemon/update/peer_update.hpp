#pragma once
// What this node does when a peer drives its update, for the cluster node's peer handling:
// SelfUpdateFromUrl runs the local self-update and yields the SelfUpdateFromUrlAck fields;
// SyncRemoteUpdateConfig installs and saves the shared settings.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "wire/update.hpp"

namespace velk {
struct DaemonContext;
}

namespace velk::update {

struct SelfUpdateOutcome {
    bool ok = false;
    std::string message;
};

boost::asio::awaitable<SelfUpdateOutcome> run_peer_self_update(std::shared_ptr<DaemonContext> state,
                                                               std::string manifest_url,
                                                               std::optional<std::string> token,
                                                               bool refresh_artifacts);

// Throws when config.toml cannot be written; the in-memory section is then already replaced.
void apply_synced_update_settings(DaemonContext& state, const wire::RemoteUpdateSettings& settings);

}  // namespace velk::update
