// Two real velkd processes in one cluster, and what one tells the other beyond the replicated
// state: its task and agent-idle events reach the clients of its peer, its host metrics and CLI
// version show in the peer's ClusterStatus, and when it stops it leaves a final state snapshot
// with the peer before going away (or says it had nobody to leave one with).
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "support/cluster_fixture.hpp"
#include "util/uuid.hpp"
#include "wire/json/reader.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int peers_connected(const VelkdProcess& p) { return test::peers_connected(p, kTestToken); }

// Lines of `log` that contain every one of `needles`.
std::size_t lines_with(const std::string& log, std::initializer_list<std::string> needles) {
    std::istringstream in(log);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
        bool all = true;
        for (const auto& needle : needles) all = all && line.find(needle) != std::string::npos;
        if (all) ++n;
    }
    return n;
}

// The log position of each text, in the order given; npos for a missing one.
std::vector<std::size_t> positions(const std::string& log, std::initializer_list<std::string> texts) {
    std::vector<std::size_t> out;
    for (const auto& t : texts) out.push_back(log.find(t));
    return out;
}

std::string cli_version_of_build() {
    const std::string command = (fs::path(VELKD_BINARY).parent_path() / "velk").string() + " --version";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    std::istringstream words(out);
    std::string word, last;
    while (words >> word) last = word;
    return last;
}

class ClusterPairE2e : public ::testing::Test {
protected:
    // A is index 0, B index 1; B starts first so A's dial finds it up.
    ClusterPairE2e() : cluster_(options()) {}
    static TestCluster::Options options() {
        TestCluster::Options o;
        o.nodes = 2;
        o.token = kTestToken;
        o.cluster_token = kTestClusterToken;
        return o;
    }
    void SetUp() override { ASSERT_TRUE(cluster_.start_all()); }
    TestCluster::Node& a() { return cluster_.node(0); }
    TestCluster::Node& b() { return cluster_.node(1); }
    std::unique_ptr<WsTestClient> connect(TestCluster::Node& n) { return std::make_unique<WsTestClient>(n.process->port(), kTestToken); }

    TestCluster cluster_;
};

// The first frame of `type` whose text holds `needle`.
std::optional<std::string> next_with(WsTestClient& c, const std::string& type, const std::string& needle,
                                     std::chrono::milliseconds deadline = 60s) {
    auto frame = c.next(
        [&](const WsFrame& f) {
            return !f.binary && f.data.find("\"type\":\"" + type + "\"") != std::string::npos &&
                   f.data.find(needle) != std::string::npos;
        },
        deadline);
    if (!frame) return std::nullopt;
    return frame->data;
}

TEST_F(ClusterPairE2e, TaskAndAgentEventsOfOneNodeReachClientsOfTheOther) {
    auto watcher = connect(b());
    auto driver = connect(a());

    // A task of A: created, run and deleted there; B's client hears each step.
    driver->send_text(R"({"type":"create_task","name":"nightly-report","executor":{"kind":"shell","command_line":"true"},)"
                      R"("working_dir":)" + toml_quoted(a().dir->path().string()) +
                      R"(,"schedule":{"type":"cron","expression":"0 0 0 1 1 *"}})");
    auto created = driver->next_of_type("task_created", 30s);
    ASSERT_TRUE(created) << a().process->stderr_text();
    const std::string task_id = json::parse(*created).find("task")->find("id")->as_string();
    auto upserted = next_with(*watcher, "task_updated", "\"id\":\"" + task_id + "\"");
    ASSERT_TRUE(upserted);
    EXPECT_NE(upserted->find("\"name\":\"nightly-report\""), std::string::npos) << *upserted;

    driver->send_text(R"({"type":"trigger_task","task_id":")" + task_id + "\"}");
    auto finished = next_with(*watcher, "task_run_updated", "\"task_id\":\"" + task_id + "\"");
    ASSERT_TRUE(finished);
    // Runs are reported as they go; the last word on this one is its completion.
    while (finished && finished->find("\"status\":\"completed\"") == std::string::npos)
        finished = next_with(*watcher, "task_run_updated", "\"task_id\":\"" + task_id + "\"");
    ASSERT_TRUE(finished);
    EXPECT_NE(finished->find("\"exit_code\":0"), std::string::npos) << *finished;

    driver->send_text(R"({"type":"delete_task","task_id":")" + task_id + "\"}");
    EXPECT_TRUE(next_with(*watcher, "task_deleted", "\"task_id\":\"" + task_id + "\""));

    // A session on A whose stand-in agent works, then stops: B's client is told it went idle.
    const auto agent = a().dir->path() / "agent.sh";
    std::ofstream(agent) << "#!/bin/sh\nsleep 0.5\n"
                            "printf '\\033]0;\\342\\240\\213 Migrate schema\\007'\nsleep 2\n"
                            "printf '\\033]0;\\342\\234\\263 Migrate schema\\007'\nexec sleep 600\n";
    ::chmod(agent.c_str(), 0755);
    driver->send_text(R"({"type":"new_session","working_dir":)" + toml_quoted(a().dir->path().string()) +
                      R"(,"mode":"pty","name":"db-work","command":)" + toml_quoted(agent.string()) + "}");
    auto session = driver->created_session("db-work");
    ASSERT_TRUE(session) << a().process->stderr_text();
    const std::string session_id = *json_field(*session, "id");
    auto idle = next_with(*watcher, "agent_idle", "\"session_id\":\"" + session_id + "\"");
    ASSERT_TRUE(idle) << a().process->stderr_text();
    EXPECT_EQ(json_field(*idle, "detail"), "Migrate schema");
    EXPECT_EQ(json_field(*idle, "session_name"), "db-work");
    EXPECT_EQ(json_field(*idle, "working_dir"), a().dir->path().string());
}

TEST_F(ClusterPairE2e, ClusterStatusShowsWhatThePeerAnnouncedOfItself) {
    auto c = connect(b());
    const std::string cli = cli_version_of_build();
    ASSERT_FALSE(cli.empty());
    json::Value peer;
    // Host metrics are announced every few seconds once the first samples are in.
    ASSERT_TRUE(wait_until([&] {
        c->send_text(R"({"type":"cluster_status"})");
        auto reply = c->next_of_type("cluster_status", 30s);
        if (!reply) return false;
        auto v = json::parse(*reply);
        for (const auto& p : v.find("cluster")->find("peers")->as_array())
            if (p.find("id")->as_string() == a().id.to_string()) peer = p;
        const auto* metrics = peer.kind() == json::Kind::Object ? peer.find("metrics") : nullptr;
        return metrics && metrics->kind() == json::Kind::Object;
    }, 120s));
    const auto& metrics = *peer.find("metrics");
    EXPECT_GE(metrics.find("sample_count")->as_u64(), 1u);
    const auto& current = *metrics.find("current");
    EXPECT_GT(current.find("mem_total")->as_u64(), 0u);
    EXPECT_GE(current.find("logical_cpu_count")->as_u64(), 1u);
    ASSERT_TRUE(peer.find("cli_version") && peer.find("cli_version")->kind() == json::Kind::String);
    EXPECT_EQ(peer.find("cli_version")->as_string(), cli);
}

TEST_F(ClusterPairE2e, AStoppingNodeLeavesItsFinalSnapshotWithThePeer) {
    const std::string from_a = a().id.to_string();
    auto from_a_applied = [&] { return lines_with(b().process->stderr_text(), {"applying full state snapshot", from_a}); };
    // The snapshot A sent when the link came up.
    ASSERT_TRUE(wait_until([&] { return from_a_applied() >= 1; }, 30s)) << b().process->stderr_text();
    const std::size_t before = from_a_applied();

    ASSERT_EQ(a().process->stop(), 0);
    const std::string log = a().process->stderr_text();
    auto at = positions(log, {"ctrl+c received, shutting down", "draining cluster replication",
                              "drain: broadcasting final state snapshot", "drain: final snapshot sent to all peers",
                              "cluster drain complete - final snapshot sent", "drain complete, shutting down",
                              "daemon stopped"});
    for (std::size_t i = 0; i < at.size(); ++i) {
        ASSERT_NE(at[i], std::string::npos) << "step " << i << "\n" << log;
        if (i > 0) {
            EXPECT_LT(at[i - 1], at[i]) << "step " << i << "\n" << log;
        }
    }
    EXPECT_EQ(lines_with(log, {"drain: broadcasting final state snapshot", "peers=1"}), 1u) << log;
    EXPECT_EQ(lines_with(log, {"cluster drain complete - final snapshot sent", "peers=1"}), 1u) << log;
    EXPECT_EQ(lines_with(log, {"draining cluster replication", "timeout_secs=10"}), 1u) << log;
    EXPECT_EQ(log.find("cluster drain timed out"), std::string::npos) << log;

    // B applied one more snapshot from A: the one A left on its way out.
    EXPECT_TRUE(wait_until([&] { return from_a_applied() == before + 1; }, 30s)) << b().process->stderr_text();

    // B, now alone, has nobody to leave a snapshot with.
    ASSERT_TRUE(wait_until([&] { return peers_connected(*b().process) == 0; }, 60s));
    ASSERT_EQ(b().process->stop(), 0);
    const std::string alone = b().process->stderr_text();
    auto steps = positions(alone, {"draining cluster replication", "drain: no connected peers",
                                   "drain complete, shutting down"});
    for (std::size_t i = 0; i < steps.size(); ++i) {
        ASSERT_NE(steps[i], std::string::npos) << "step " << i << "\n" << alone;
        if (i > 0) {
            EXPECT_LT(steps[i - 1], steps[i]) << alone;
        }
    }
    EXPECT_EQ(alone.find("drain: broadcasting final state snapshot"), std::string::npos) << alone;
    EXPECT_EQ(alone.find("cluster drain complete"), std::string::npos) << alone;
}

}  // namespace
}  // namespace velk::test
