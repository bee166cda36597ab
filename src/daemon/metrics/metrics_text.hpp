#pragma once
// The daemon's gauges in the Prometheus text exposition format 0.0.4.
#include <cstdint>
#include <string>
#include <string_view>

namespace velk::metrics {

struct DaemonFigures {
    std::uint64_t uptime_seconds = 0;
    std::uint64_t sessions = 0;
    std::uint64_t peers_connected = 0;
    // The connected member with the lowest node id leads; a node without peers leads itself.
    bool is_leader = true;
    bool draining = false;
    std::string_view version;
};

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string metrics_text(const DaemonFigures& figures);

}  // namespace velk::metrics
