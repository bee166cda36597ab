// A real velkd on loopback: /metrics for token holders, and the host metrics history filling up.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <regex>

#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

// Compares everything a running daemon serves at /metrics with a text built here, then reads its
// stored host samples over a client connection. The tests share one daemon, started once with a
// client token and a cluster token, so the test that expects zero sessions stands before the one
// that spawns a session. Each accepted scrape goes through the same check, which takes the uptime
// out of the reply, puts it into the expected text and compares the whole body, so an added,
// missing or reordered line fails.
std::string expected_exposition(const std::string& uptime, int sessions) {
    return "# HELP velk_daemon_uptime_seconds Time since daemon started, in seconds.\n"
           "# TYPE velk_daemon_uptime_seconds gauge\n"
           "velk_daemon_uptime_seconds " +
           uptime +
           "\n"
           "# HELP velk_sessions_total Total number of live sessions.\n"
           "# TYPE velk_sessions_total gauge\n"
           "velk_sessions_total " +
           std::to_string(sessions) +
           "\n"
           "# HELP velk_cluster_peers_connected Number of connected cluster peers.\n"
           "# TYPE velk_cluster_peers_connected gauge\n"
           "velk_cluster_peers_connected 0\n"
           "# HELP velk_cluster_is_leader Whether this node is the cluster leader (1) or follower (0).\n"
           "# TYPE velk_cluster_is_leader gauge\n"
           "velk_cluster_is_leader 1\n"
           "# HELP velk_daemon_draining Whether the daemon is currently draining (1) or accepting connections (0).\n"
           "# TYPE velk_daemon_draining gauge\n"
           "velk_daemon_draining 0\n"
           "# HELP velk_daemon_info Daemon version information.\n"
           "# TYPE velk_daemon_info gauge\n"
           "velk_daemon_info{version=\"1.14.2\"} 1\n";
}

class MetricsE2e : public SuiteDaemonTest {
protected:
    static void SetUpTestSuite() {
        VelkdProcess::Options options;
        // Both tokens are set because either one must open /metrics.
        options.extra_config =
            "token = \"" + kTestToken + "\"\n[cluster]\ncluster_token = \"" + kTestClusterToken + "\"\n";
        start_suite_daemon(options);
    }

    // The value is sent exactly as given, so a caller adds "Bearer " itself or leaves it out to
    // test the bare token.
    static HttpReply scrape(const std::string& authorization) {
        return http_request(daemon_->port(), "GET", "/metrics", {{"Authorization", authorization}});
    }

    // The body with the uptime (which moves) checked and filled into the expected text.
    static void expect_exposition(const HttpReply& r, int sessions) {
        // A failed ASSERT leaves only this helper; the calling test runs on with the failure
        // recorded.
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
        std::smatch m;
        // The leading newline and the digits right after the name pick the sample line, not the
        // HELP or TYPE line that also holds the name. For "velk_daemon_uptime_seconds 12" the
        // group is "12"; a fraction such as "12.5" does not match.
        ASSERT_TRUE(std::regex_search(r.body, m, std::regex("\nvelk_daemon_uptime_seconds ([0-9]+)\n"))) << r.body;
        EXPECT_EQ(r.body, expected_exposition(m[1], sessions));
    }
};

TEST_F(MetricsE2e, OnlyTokenHoldersGetTheExposition) {
    auto none = http_get(daemon_->port(), "/metrics");
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.body, "");
    struct Case {
        std::string authorization;
        int status;
    };
    // "Bearer " with nothing after it leaves an empty token, which must be refused like a wrong
    // one.
    for (const auto& c : std::vector<Case>{
             {"Bearer " + kTestToken, 200},
             {kTestToken, 200},
             {"Bearer " + kTestClusterToken, 200},
             {"bearer " + kTestToken, 401},  // the whole value is compared then
             {"Bearer ", 401},
             {"Bearer wrong", 401},
         }) {
        auto r = scrape(c.authorization);
        EXPECT_EQ(r.status, c.status) << c.authorization;
        if (c.status == 200)
            expect_exposition(r, 0);
        else
            EXPECT_EQ(r.body, "") << c.authorization;
    }
}

TEST_F(MetricsE2e, PromtoolAcceptsTheExpositionAndSessionsAreCounted) {
    TypedClient c(daemon_->port(), kTestToken, "metrics");
    cm::NewSession spawn;
    spawn.working_dir = dir_->path().string();
    spawn.mode = wire::SessionMode::Pty;
    spawn.name = "counted";
    spawn.command = "/bin/sh";
    c.send(spawn);
    // The scrape travels on another connection, so the session has to be confirmed first;
    // otherwise the count could still be 0.
    ASSERT_TRUE(c.next<sm::SessionCreated>({}, 60s));
    auto r = scrape("Bearer " + kTestToken);
    expect_exposition(r, 1);

    // Without promtool the test ends as passed, not skipped, with the session count already
    // checked.
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "promtool not installed: exposition not checked with it\n");
        return;
    }
    auto file = dir_->path() / "scrape.txt";
    write_file(file, r.body);
    auto out = dir_->path() / "promtool.out";
    // system() returns a wait status, not an exit code, hence the WIFEXITED and WEXITSTATUS below.
    // Standard error joins the same file so that the findings can be compared.
    int status =
        std::system(("promtool check metrics < '" + file.string() + "' > '" + out.string() + "' 2>&1").c_str());
    // Exit 1 is a format error. Exit 3 is a naming lint: the gauge named like a counter is part of
    // the fixed exposition that dashboards already query, so that one finding is expected.
    ASSERT_TRUE(WIFEXITED(status));
    // The output must equal this one line, so a second lint finding fails even though the exit
    // code is the same.
    if (WEXITSTATUS(status) == 3)
        EXPECT_EQ(read_file(out), "velk_sessions_total non-counter metrics should not have \"_total\" suffix\n");
    else
        EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(out);
}

TEST_F(MetricsE2e, HistoryFillsWithHostSamplesEveryTenSeconds) {
    TypedClient c(daemon_->port(), kTestToken, "history");
    // The node asks for its own history, under the id its cluster status names.
    c.send(wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus));
    auto status = c.next<sm::ClusterStatus>({}, 30s);
    ASSERT_TRUE(status);
    const auto node = status->cluster.node_id;
    std::vector<wire::NodeMetricsSample> samples;
    // Returning false makes wait_until ask again. Each reply replaces the earlier samples, so at
    // the end they are one consistent history and not a mix of several.
    auto ask = [&] {
        c.send(cm::GetNodeMetricsHistory{node});
        auto h = c.next<sm::NodeMetricsHistory>({}, 30s);
        if (!h) return false;
        EXPECT_EQ(h->node_id, node);
        samples = h->samples;
        return samples.size() >= 2;
    };
    // The first sample is taken about 10 s after start, the second 10 s later.
    ASSERT_TRUE(wait_until(ask, 90s)) << samples.size();
    // Samples are expected oldest first; the other order gives a negative gap and fails. The lower
    // bound allows half a second of jitter under the 10 s period, while a skipped sample would
    // give about 20 s and fail.
    const auto gap = samples[1].at - samples[0].at;
    EXPECT_GE(gap, 9500ms);
    EXPECT_LT(gap, 20s);
    for (const auto& s : samples) {
        EXPECT_GT(s.mem_total, 0u);
        EXPECT_LE(s.mem_used, s.mem_total);
        EXPECT_GE(s.cpu_pct, 0.0f);
        EXPECT_LE(s.cpu_pct, 100.0f);
        EXPECT_GE(s.logical_cpu_count, 1u);
        EXPECT_LE(s.disk_used, s.disk_total);
        EXPECT_FALSE(s.load_one || s.cpu_pressure_pct || s.memory_pressure_pct || s.io_pressure_pct);
    }
}

}  // namespace
}  // namespace velk::test
