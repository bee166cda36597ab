#pragma once
// Tells the connected clients when a newer daemon release is published: at the interval of the
// update settings the channel's manifest is read and its version compared with ours. Nothing is
// downloaded here.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/config/daemon_config.hpp"

namespace velk {
struct DaemonContext;
}

namespace velk::background {

struct ManifestHead {
    std::string version;
    std::string build_date;
};
// Fetches and reads the release manifest at `url`, sending `token` as a bearer token. Throws
// with the reason on any failure.
using ManifestFetcher =
    std::function<boost::asio::awaitable<ManifestHead>(std::string url, std::optional<std::string> token)>;

// The update subsystem installs its manifest reader here; until then no check is made.
void install_manifest_fetcher(ManifestFetcher fetcher);
ManifestFetcher installed_manifest_fetcher();

// How long to wait after a pass: the interval, but at least 60 s (61 s and up taken as set).
std::chrono::seconds update_check_wait(const UpdateSection& settings);

boost::asio::awaitable<void> remote_update_auto_check_loop(std::shared_ptr<DaemonContext> state);

}  // namespace velk::background
