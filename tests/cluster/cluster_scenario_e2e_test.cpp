// Three real daemons: a chat, a team and a task, each made on a different node, are seen from
// every node, and still are after each node in turn has been restarted.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <sstream>

#include "support/git_repo.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_client.hpp"
#include "support/ws_test_client.hpp"
#include "util/uuid.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every node gets the same two secrets. kToken is what clients present, both to /metrics and over
// the WebSocket; kClusterToken goes only into the [cluster] section.
const std::string kToken = "scenario-e2e-token";
const std::string kClusterToken = "scenario-e2e-shared-secret";
const std::string kStandIn = std::string(VELK_SOURCE_DIR) + "/tests/agents/stand_in_agent.py";

// Gives the text as a JSON string literal, quotes and escapes included, so a path can be pasted
// into a request or after "bin = " in the config.
std::string quoted(const std::string& s) {
    std::string out;
    json::write_string(out, s);
    return out;
}

// Directory, id and peer port are fixed on construction, before any daemon runs, so the config of
// one node can name the ports of nodes not yet started. The process stays null until the first
// start().
struct Node {
    std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
    Uuid id = Uuid::new_v4();
    int peer_port = free_loopback_port();
    std::unique_ptr<VelkdProcess> process;
};

// Reads the gauge from the metrics text. The prefix with its trailing space is 29 characters, so
// "velk_cluster_peers_connected 2" leaves "2" to parse. Without such a line the result is -1,
// which no wait for a peer count accepts.
int peers_connected(const VelkdProcess& p) {
    auto reply = http_request(p.port(), "GET", "/metrics", {{"Authorization", "Bearer " + kToken}});
    std::istringstream in(reply.body);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("velk_cluster_peers_connected ", 0) == 0) return std::stoi(line.substr(29));
    return -1;
}

class ClusterScenarioE2e : public ::testing::Test {
protected:
    // The nodes are still alive here, so their stderr can be read. A node whose first start was
    // never reached has no process.
    void TearDown() override {
        if (HasFailure())
            for (auto& n : nodes_)
                if (n.process) std::fprintf(stderr, "velkd %s stderr:\n%s\n", n.id.to_string().c_str(), n.process->stderr_text().c_str());
    }
    // The first call writes the config and launches; a later one relaunches from the same
    // installation, so id, ports and peers are not built again. It waits for health only, not for
    // links. A failed ASSERT leaves this function, not the test that called it.
    void start(int i) {
        auto& n = nodes_[i];
        if (!n.process) {
            std::string peers;
            // Lists the other two nodes: for i = 1, the addresses of nodes 0 and 2, separated by a
            // comma.
            for (int j = 0; j < 3; ++j)
                if (j != i) peers += std::string(peers.empty() ? "" : ", ") + "\"127.0.0.1:" + std::to_string(nodes_[j].peer_port) + "\"";
            VelkdProcess::Options options;
            // The token line stands before the first section header, so it belongs to no section.
            options.extra_config = "token = \"" + kToken + "\"\n[agents.claude]\nbin = " + quoted(kStandIn) +
                                   "\n[cluster]\nnode_id = \"" + n.id.to_string() + "\"\npeer_port = " +
                                   std::to_string(n.peer_port) + "\ncluster_token = \"" + kClusterToken +
                                   "\"\npeers = [" + peers + "]\n";
            n.process = std::make_unique<VelkdProcess>(n.dir->path(), options);
        } else {
            // The old process object is still needed as the source here; the assignment replaces
            // it only afterwards.
            n.process = VelkdProcess::same_installation(*n.process);
        }
        n.process->start();
        ASSERT_TRUE(n.process->wait_healthy()) << n.process->stderr_text();
    }
    // Needs all three processes started. Each node must itself count 2 peers, the other two, and
    // each has its own 90 seconds.
    void all_linked() {
        for (auto& n : nodes_)
            ASSERT_TRUE(wait_until([&] { return peers_connected(*n.process) == 2; }, 90s)) << n.process->stderr_text();
    }
    // Opens a new connection for each request, so none is carried over a restart. No reply in time
    // gives an empty string, which a polling caller sees as "not found yet".
    std::string ask(int i, const std::string& request, const std::string& reply_type) {
        WsTestClient c(nodes_[i].process->port(), kToken);
        c.send_text(request);
        return c.next_of_type(reply_type, 60s).value_or("");
    }
    // Takes the id from a reply shaped like {"chat":{"id":"..."}}. The reply must not be empty, so
    // callers assert that first.
    std::string created_id(const std::string& reply, const std::string& member) {
        auto v = json::parse(reply);
        return v.find(member)->find("id")->as_string();
    }
    // Whether every node's listings show the chat, the team and the task.
    void expect_everywhere(const std::string& chat, const std::string& team, const std::string& task) {
        // Searches the raw reply text, so any unique string serves: ids for the chat and the team,
        // the name for the task. EXPECT lets the remaining nodes be checked after a miss.
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(wait_until([&] { return ask(i, R"({"type":"list_chats"})", "chat_list").find(chat) != std::string::npos; }, 30s))
                << "chat missing on node " << i;
            EXPECT_TRUE(wait_until([&] { return ask(i, R"({"type":"list_teams"})", "team_list").find(team) != std::string::npos; }, 30s))
                << "team missing on node " << i;
            EXPECT_TRUE(wait_until([&] { return ask(i, R"({"type":"list_tasks"})", "task_list").find(task) != std::string::npos; }, 60s))
                << "task missing on node " << i;
        }
    }

    std::array<Node, 3> nodes_;
};

TEST_F(ClusterScenarioE2e, AChatATeamAndATaskAreSeenFromEveryNodeAcrossRestarts) {
    // The first nodes come up while the peers in their config are not running yet, so links can
    // only be awaited once all three are started.
    for (int i = 2; i >= 0; --i) start(i);
    all_linked();

    const auto workspace = nodes_[0].dir->path() / "chat-ws";
    fs::create_directories(workspace);
    auto chat_reply = ask(0, R"({"type":"create_chat","title":"Cluster plan","provider":"claude","workspace_kind":"dedicated","workspace_dir":)" +
                                 quoted(workspace.string()) + "}",
                          "chat_created");
    ASSERT_FALSE(chat_reply.empty()) << nodes_[0].process->stderr_text();
    const std::string chat = created_id(chat_reply, "chat");

    const auto repo = nodes_[1].dir->path() / "repo";
    fs::create_directories(repo);
    init_repo(repo);
    commit_file(repo, "base.txt", "base\n", "base");
    auto team_reply = ask(1, R"({"type":"create_team","name":"crew","working_dir":)" + quoted(repo.string()) + R"(,"headless":true})",
                          "team_created");
    ASSERT_FALSE(team_reply.empty()) << nodes_[1].process->stderr_text();
    const std::string team = created_id(team_reply, "team");

    // The random suffix makes the name unique enough to be searched for in place of an id.
    const std::string task = "nightly-" + Uuid::new_v4().to_string().substr(0, 8);
    // With seconds as the first of the six cron fields, the schedule means midnight on 1 January,
    // so the task is there to be listed, not to run.
    auto task_reply = ask(2, R"({"type":"create_task","name":)" + quoted(task) +
                                 R"(,"executor":{"kind":"shell","command_line":"true"},"working_dir":)" +
                                 quoted(nodes_[2].dir->path().string()) + R"(,"schedule":{"type":"cron","expression":"0 0 0 1 1 *"}})",
                          "task_created");
    ASSERT_FALSE(task_reply.empty()) << nodes_[2].process->stderr_text();

    expect_everywhere(chat, team, task);
    // Usable from a node that did not make it: the team's details come from the second node's copy.
    EXPECT_NE(ask(2, R"({"type":"get_team","team_id":")" + team + "\"}", "team_list").find("crew"), std::string::npos);

    // One node is down at a time, and the next is stopped only once all links are back. After the
    // loop none of the processes that answered the first check is left.
    for (int i = 0; i < 3; ++i) {
        nodes_[i].process->stop();
        start(i);
        all_linked();
    }
    expect_everywhere(chat, team, task);
}

}  // namespace
}  // namespace velk::test
