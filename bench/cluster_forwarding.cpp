// Requests across the cluster, measured on three real velkd processes:
//   1. latency of a request about a session owned by node B, asked by a client of node A (served
//      by B through a forwarded request) beside the same request asked by a client of B;
//   2. time of a cluster-wide ListTasks (each node holding 100 tasks) beside a single node's
//      share of it;
//   3. thousands of new sessions for B sent at once by one client of A: how many are answered
//      with their session, how many refused, how often B cut its link to A, and when the last
//      answer came.
// Figures are printed; nothing is asserted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/cluster_fixture.hpp"
#include "util/uuid.hpp"

using namespace velk;
using namespace velk::test;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken = "bench-token";
const std::string kClusterToken = "bench-cluster-token";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Figures {
    double median = 0, p90 = 0, p999 = 0, max = 0;
};

Figures figures(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 9 / 10], samples[samples.size() * 999 / 1000],
            samples.back()};
}

// Round trips of `request` answered by a `reply_type` message.
Figures round_trips(WsTestClient& client, const std::string& request, const std::string& reply_type, int n) {
    std::vector<double> samples;
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        client.send_text(request);
        if (!client.next_of_type(reply_type, std::chrono::seconds(60))) break;
        samples.push_back(ms_since(t0));
    }
    return figures(samples.empty() ? std::vector<double>{0} : samples);
}

}  // namespace

int main() {
    TestCluster::Options options;
    options.token = kToken;
    options.cluster_token = kClusterToken;
    options.env["SPDLOG_LEVEL"] = "warn";
    TestCluster cluster(options);
    if (!cluster.start_all()) return 1;
    WsTestClient a(cluster.process(0).port(), kToken, "bench-a");
    WsTestClient b(cluster.process(1).port(), kToken, "bench-b");

    // A session on B, started through A once the links are up.
    std::string id;
    wait_until(
        [&] {
            a.send_text(R"({"type":"new_session","working_dir":")" + cluster.node(1).dir->path().string() +
                        R"(","mode":"pty","command":"/bin/sh","node_id":")" + cluster.node(1).id.to_string() + "\"}");
            auto created = a.next_of_type("session_created", std::chrono::seconds(10));
            if (created) id = created->substr(created->find("\"id\":\"") + 6, 36);
            return created.has_value();
        },
        std::chrono::seconds(120));
    if (id.empty()) return 1;
    wait_until([&] {
        a.send_text(R"({"type":"list_sessions"})");
        auto r = a.next_of_type("session_list");
        return r && r->find(id) != std::string::npos;
    });
    const std::string history = R"({"type":"get_session_history","session_id":")" + id + R"(","limit":10})";
    round_trips(a, history, "session_history", 20);  // warm-up
    const int n = 2000;
    auto local = round_trips(b, history, "session_history", n);
    auto remote = round_trips(a, history, "session_history", n);
    std::printf(
        "session history of a session on B, %d requests: client of B (local) median %.2f ms p90 %.2f ms "
        "p99.9 %.2f ms max %.2f ms; client of A (forwarded) median %.2f ms p90 %.2f ms p99.9 %.2f ms max %.2f ms\n",
        n, local.median, local.p90, local.p999, local.max, remote.median, remote.p90, remote.p999, remote.max);

    for (int i = 0; i < 3; ++i) {
        WsTestClient c(cluster.process(i).port(), kToken, "bench-tasks");
        for (int t = 0; t < 100; ++t) {
            c.send_text(R"({"type":"create_task","name":"bench-)" + std::to_string(i) + "-" + std::to_string(t) +
                        R"(","executor":{"kind":"shell","command_line":"true"},"working_dir":")" +
                        cluster.node(i).dir->path().string() +
                        R"(","schedule":{"type":"cron","expression":"0 0 0 1 1 *"}})");
            c.next_of_type("task_created");
        }
    }
    const std::string list = R"({"type":"list_tasks"})";
    round_trips(a, list, "task_list", 5);
    auto cluster_wide = round_trips(a, list, "task_list", 50);
    std::printf("ListTasks over 3 nodes x 100 tasks, from a client of A: median %.2f ms p90 %.2f ms max %.2f ms\n",
                cluster_wide.median, cluster_wide.p90, cluster_wide.max);

    const int burst = 5000;
    const std::string cut = "critical broadcast message dropped";
    auto cuts = [&] {
        std::size_t n = 0;
        const auto logs = cluster.logs();
        for (auto at = logs.find(cut); at != std::string::npos; at = logs.find(cut, at + 1)) ++n;
        return n;
    };
    const auto cuts_before = cuts();
    WsTestClient pipeliner(cluster.process(0).port(), kToken, "bench-pipeliner");
    pipeliner.next_of_type("session_list");
    const std::string head = R"({"type":"new_session","mode":"sdk","working_dir":")" +
                             cluster.node(1).dir->path().string() + R"(","node_id":")" +
                             cluster.node(1).id.to_string() + R"(","name":"burst-)";
    auto t0 = Clock::now();
    for (int i = 0; i < burst; ++i) pipeliner.send_text(head + std::to_string(i) + "\"}");
    int created = 0, refused = 0;
    while (created + refused < burst) {
        auto f = pipeliner.next(
            [](const WsFrame& f) {
                return !f.binary && (f.data.find(R"("type":"session_created")") != std::string::npos ||
                                     f.data.find(R"("type":"error")") != std::string::npos);
            },
            std::chrono::seconds(60));
        if (!f) break;
        ++(f->data.find(R"("type":"error")") != std::string::npos ? refused : created);
    }
    std::printf(
        "%d new sessions for B sent at once by a client of A: %d answered with their session, %d refused, "
        "%zu cuts of B's link to A, last answer after %.0f ms\n",
        burst, created, refused, cuts() - cuts_before, ms_since(t0));
    for (int i = 0; i < cluster.size(); ++i) cluster.stop(i);
    return 0;
}
