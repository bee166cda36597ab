#pragma once
// Every 10 s: this node's newest host metrics to the peers and a fresh cluster status to the
// clients; about once a minute the co-located command-line tool's version is read again and
// announced to the peers when it changed.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/awaitable.hpp"
#include "wire/cluster.hpp"

namespace velk {
class CliVersion;
class ClusterLink;
class TaskScope;
}  // namespace velk

namespace velk::cluster {

struct ClusterChannels;

using CliVersionProbe = std::function<std::optional<std::string>()>;

// What a pass reads of the daemon as it stands then: the cluster link (a later step of the start
// replaces it) and the newest figures the metrics domain published (none until it samples).
struct AnnouncedNow {
    std::shared_ptr<ClusterLink> cluster;
    std::optional<wire::NodeMetricsSummary> metrics;
};

// What the loop reaches of the daemon.
struct AnnounceParts {
    std::shared_ptr<CliVersion> cli_version;
    std::shared_ptr<TaskScope> tasks;
    std::shared_ptr<ClusterChannels> channels;
    std::function<AnnouncedNow()> now;
};

// The command-line tool beside the daemon (or on PATH), asked for its version.
std::optional<std::string> probe_cli_version();

boost::asio::awaitable<void> node_metrics_announce_loop(AnnounceParts parts, CliVersionProbe probe);

}  // namespace velk::cluster
