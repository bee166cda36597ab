/*
 * Compares the complete metrics text with one exact string, so a changed help text, type, line
 * order or line ending fails the test. The figures are filled in by hand and passed to a single
 * call, with no daemon running.
 */
#include <gtest/gtest.h>

#include "daemon/metrics/metrics_text.hpp"

namespace velk::metrics {
namespace {

TEST(MetricsText, TheEighteenLines) {
    DaemonFigures f;
    // One hour, two minutes and three seconds, expected as plain seconds.
    f.uptime_seconds = 3723;
    f.sessions = 4;
    f.peers_connected = 2;
    // A flag is written as 1. The leader line is expected to read 1 as well, although this test
    // sets no figure for it.
    f.draining = true;
    f.version = "1.14.2";
    EXPECT_EQ(metrics_text(f),
              "# HELP velk_daemon_uptime_seconds Time since daemon started, in seconds.\n"
              "# TYPE velk_daemon_uptime_seconds gauge\n"
              "velk_daemon_uptime_seconds 3723\n"
              "# HELP velk_sessions_total Total number of live sessions.\n"
              "# TYPE velk_sessions_total gauge\n"
              "velk_sessions_total 4\n"
              "# HELP velk_cluster_peers_connected Number of connected cluster peers.\n"
              "# TYPE velk_cluster_peers_connected gauge\n"
              "velk_cluster_peers_connected 2\n"
              "# HELP velk_cluster_is_leader Whether this node is the cluster leader (1) or follower (0).\n"
              "# TYPE velk_cluster_is_leader gauge\n"
              "velk_cluster_is_leader 1\n"
              "# HELP velk_daemon_draining Whether the daemon is currently draining (1) or accepting connections (0).\n"
              "# TYPE velk_daemon_draining gauge\n"
              "velk_daemon_draining 1\n"
              "# HELP velk_daemon_info Daemon version information.\n"
              "# TYPE velk_daemon_info gauge\n"
              "velk_daemon_info{version=\"1.14.2\"} 1\n");
}

}  // namespace
}  // namespace velk::metrics
