#pragma once
// Every 10 s: this node's newest host metrics to the peers and a fresh cluster status to the
// clients; about once a minute the co-located command-line tool's version is read again and
// announced to the peers when it changed.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velk {
struct DaemonContext;
}

namespace velk::cluster {

using CliVersionProbe = std::function<std::optional<std::string>()>;

// The command-line tool beside the daemon (or on PATH), asked for its version.
std::optional<std::string> probe_cli_version();

// The figures are the ones the metrics domain publishes for this run (none until it samples).
boost::asio::awaitable<void> node_metrics_announce_loop(std::shared_ptr<DaemonContext> state, CliVersionProbe probe);

}  // namespace velk::cluster
