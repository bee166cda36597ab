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

#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/typed_client.hpp"
#include "util/uuid.hpp"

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
    std::unique_ptr<TypedClient> connect(TestCluster::Node& n) {
        return std::make_unique<TypedClient>(n.process->port(), kTestToken);
    }

    TestCluster cluster_;
};

TEST_F(ClusterPairE2e, TaskAndAgentEventsOfOneNodeReachClientsOfTheOther) {
    namespace cm = wire::client_message;
    namespace sm = wire::server_message;
    auto watcher = connect(b());
    auto driver = connect(a());

    // A task of A: created, run and deleted there; B's client hears each step.
    driver->send(never_due_task("nightly-report", "true", a().dir->path()));
    auto created = driver->next<sm::TaskCreated>({}, 30s);
    ASSERT_TRUE(created) << a().process->stderr_text();
    const Uuid task_id = created->task.id;
    auto upserted = watcher->next<sm::TaskUpdated>([&](const sm::TaskUpdated& m) { return m.task.id == task_id; }, 60s);
    ASSERT_TRUE(upserted);
    EXPECT_EQ(upserted->task.name, "nightly-report");

    driver->send(cm::TriggerTask{task_id, std::nullopt});
    const auto run_of_task = [&](const sm::TaskRunUpdated& m) { return m.run.task_id == task_id; };
    auto finished = watcher->next<sm::TaskRunUpdated>(run_of_task, 60s);
    ASSERT_TRUE(finished);
    // Runs are reported as they go; the last word on this one is its completion.
    while (finished && finished->run.status != wire::TaskRunStatus::Completed)
        finished = watcher->next<sm::TaskRunUpdated>(run_of_task, 60s);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->run.exit_code, 0) << wire::serialize_server_message(*finished);

    driver->send(cm::DeleteTask{task_id, std::nullopt});
    EXPECT_TRUE(watcher->next<sm::TaskDeleted>([&](const sm::TaskDeleted& m) { return m.task_id == task_id; }, 60s));

    // A session on A whose stand-in agent works, then stops: B's client is told it went idle.
    const auto agent = a().dir->path() / "agent.sh";
    std::ofstream(agent) << "#!/bin/sh\nsleep 0.5\n"
                            "printf '\\033]0;\\342\\240\\213 Migrate schema\\007'\nsleep 2\n"
                            "printf '\\033]0;\\342\\234\\263 Migrate schema\\007'\nexec sleep 600\n";
    ::chmod(agent.c_str(), 0755);
    cm::NewSession start;
    start.working_dir = a().dir->path().string();
    start.mode = wire::SessionMode::Pty;
    start.name = "db-work";
    start.command = agent.string();
    driver->send(start);
    auto session = created_session(*driver, "db-work");
    ASSERT_TRUE(session) << a().process->stderr_text();
    const Uuid session_id = session->session.id;
    auto idle = watcher->next<sm::AgentIdle>([&](const sm::AgentIdle& m) { return m.session_id == session_id; }, 60s);
    ASSERT_TRUE(idle) << a().process->stderr_text();
    EXPECT_EQ(idle->detail, "Migrate schema");
    EXPECT_EQ(idle->session_name, "db-work");
    EXPECT_EQ(idle->working_dir, a().dir->path().string());
}

TEST_F(ClusterPairE2e, ClusterStatusShowsWhatThePeerAnnouncedOfItself) {
    auto c = connect(b());
    const std::string cli = cli_version_of_build();
    ASSERT_FALSE(cli.empty());
    std::optional<wire::NodeInfo> peer;
    // Host metrics are announced every few seconds once the first samples are in.
    ASSERT_TRUE(wait_until(
        [&] {
            c->send(wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus));
            auto reply = c->next<wire::server_message::ClusterStatus>({}, 30s);
            if (!reply) return false;
            for (const auto& p : reply->cluster.peers)
                if (p.id == a().id) peer = p;
            return peer && peer->metrics;
        },
        120s));
    const auto& metrics = *peer->metrics;
    EXPECT_GE(metrics.sample_count, 1u);
    EXPECT_GT(metrics.current.mem_total, 0u);
    EXPECT_GE(metrics.current.logical_cpu_count, 1u);
    ASSERT_TRUE(peer->cli_version);
    EXPECT_EQ(*peer->cli_version, cli);
}

TEST_F(ClusterPairE2e, AStoppingNodeLeavesItsFinalSnapshotWithThePeer) {
    const std::string from_a = a().id.to_string();
    auto from_a_applied = [&] {
        return lines_with(b().process->stderr_text(), {"applying full state snapshot", from_a});
    };
    // The snapshot A sent when the link came up.
    ASSERT_TRUE(wait_until([&] { return from_a_applied() >= 1; }, 30s)) << b().process->stderr_text();
    const std::size_t before = from_a_applied();

    ASSERT_EQ(a().process->stop(), 0);
    const std::string log = a().process->stderr_text();
    auto at = positions(
        log, {"SIGTERM received, shutting down", "draining cluster replication",
              "drain: broadcasting final state snapshot", "drain: final snapshot sent to all peers",
              "cluster drain complete - final snapshot sent", "drain complete, shutting down", "daemon stopped"});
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
    auto steps = positions(
        alone, {"draining cluster replication", "drain: no connected peers", "drain complete, shutting down"});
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
