#include "daemon/metrics/metrics_text.hpp"

namespace velk::metrics {

std::string metrics_text(const DaemonFigures& f) {
    std::string out;
    out.reserve(2048);
    auto gauge = [&out](std::string_view name, std::string_view help, std::string_view sample) {
        out.append("# HELP ").append(name).append(" ").append(help).append("\n");
        out.append("# TYPE ").append(name).append(" gauge\n");
        out.append(sample).append("\n");
    };
    auto plain = [](std::string_view name, std::uint64_t value) {
        return std::string(name) + " " + std::to_string(value);
    };
    gauge("velk_daemon_uptime_seconds", "Time since daemon started, in seconds.",
          plain("velk_daemon_uptime_seconds", f.uptime_seconds));
    gauge("velk_sessions_total", "Total number of live sessions.", plain("velk_sessions_total", f.sessions));
    gauge("velk_cluster_peers_connected", "Number of connected cluster peers.",
          plain("velk_cluster_peers_connected", f.peers_connected));
    gauge("velk_cluster_is_leader", "Whether this node is the cluster leader (1) or follower (0).",
          plain("velk_cluster_is_leader", f.is_leader ? 1 : 0));
    gauge("velk_daemon_draining", "Whether the daemon is currently draining (1) or accepting connections (0).",
          plain("velk_daemon_draining", f.draining ? 1 : 0));
    // The version comes from the build, never from outside input, so it needs no label escaping.
    gauge("velk_daemon_info", "Daemon version information.",
          "velk_daemon_info{version=\"" + std::string(f.version) + "\"} 1");
    return out;
}

}  // namespace velk::metrics
