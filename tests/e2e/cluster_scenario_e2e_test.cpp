// Three real daemons: a chat, a team and a task, each made on a different node, are seen from
// every node, and still are after each node in turn has been restarted.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/cluster_fixture.hpp"
#include "support/git_repo.hpp"
#include "util/uuid.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ClusterScenarioE2e : public ::testing::Test {
protected:
    ClusterScenarioE2e() : cluster_(options()) {}
    static TestCluster::Options options() {
        TestCluster::Options o;
        o.token = kTestToken;
        o.cluster_token = kTestClusterToken;
        o.extra_config = "[agents.claude]\nbin = " + toml_quoted(kStandIn) + "\n";
        return o;
    }
    std::string ask(int i, const std::string& request, const std::string& reply_type) {
        auto c = cluster_.client(i);
        c->send_text(request);
        return c->next_of_type(reply_type, 60s).value_or("");
    }
    std::string created_id(const std::string& reply, const std::string& member) {
        auto v = json::parse(reply);
        return v.find(member)->find("id")->as_string();
    }
    // Whether every node's listings show the chat, the team and the task.
    void expect_everywhere(const std::string& chat, const std::string& team, const std::string& task) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(wait_until([&] { return ask(i, R"({"type":"list_chats"})", "chat_list").find(chat) != std::string::npos; }, 30s))
                << "chat missing on node " << i;
            EXPECT_TRUE(wait_until([&] { return ask(i, R"({"type":"list_teams"})", "team_list").find(team) != std::string::npos; }, 30s))
                << "team missing on node " << i;
            EXPECT_TRUE(wait_until([&] { return ask(i, R"({"type":"list_tasks"})", "task_list").find(task) != std::string::npos; }, 60s))
                << "task missing on node " << i;
        }
    }

    TestCluster cluster_;
};

TEST_F(ClusterScenarioE2e, AChatATeamAndATaskAreSeenFromEveryNodeAcrossRestarts) {
    ASSERT_TRUE(cluster_.start_all());

    const auto workspace = cluster_.node(0).dir->path() / "chat-ws";
    fs::create_directories(workspace);
    auto chat_reply = ask(0, R"({"type":"create_chat","title":"Cluster plan","provider":"claude","workspace_kind":"dedicated","workspace_dir":)" +
                                 toml_quoted(workspace.string()) + "}",
                          "chat_created");
    ASSERT_FALSE(chat_reply.empty()) << cluster_.process(0).stderr_text();
    const std::string chat = created_id(chat_reply, "chat");

    const auto repo = cluster_.node(1).dir->path() / "repo";
    fs::create_directories(repo);
    init_repo(repo);
    commit_file(repo, "base.txt", "base\n", "base");
    auto team_reply = ask(1, R"({"type":"create_team","name":"crew","working_dir":)" + toml_quoted(repo.string()) + R"(,"headless":true})",
                          "team_created");
    ASSERT_FALSE(team_reply.empty()) << cluster_.process(1).stderr_text();
    const std::string team = created_id(team_reply, "team");

    const std::string task = "nightly-" + Uuid::new_v4().to_string().substr(0, 8);
    auto task_reply = ask(2, R"({"type":"create_task","name":)" + toml_quoted(task) +
                                 R"(,"executor":{"kind":"shell","command_line":"true"},"working_dir":)" +
                                 toml_quoted(cluster_.node(2).dir->path().string()) + R"(,"schedule":{"type":"cron","expression":"0 0 0 1 1 *"}})",
                          "task_created");
    ASSERT_FALSE(task_reply.empty()) << cluster_.process(2).stderr_text();

    expect_everywhere(chat, team, task);
    // Usable from a node that did not make it: the team's details come from the second node's copy.
    EXPECT_NE(ask(2, R"({"type":"get_team","team_id":")" + team + "\"}", "team_list").find("crew"), std::string::npos);

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cluster_.restart(i));
    expect_everywhere(chat, team, task);

    // Still usable from nodes that did not make them: the chat opens on the third node, and the
    // task, triggered through the first, runs on the node that keeps it.
    auto history = json::parse(ask(2, R"({"type":"open_chat","chat_id":")" + chat + "\"}", "chat_history"));
    ASSERT_TRUE(history.find("chat")) << "no chat history on node 2";
    EXPECT_EQ(history.find("chat")->find("id")->as_string(), chat);
    const std::string task_id = created_id(task_reply, "task");
    const std::string on_third = R"(","node_id":")" + cluster_.node(2).id.to_string() + "\"}";
    EXPECT_NE(ask(0, R"({"type":"trigger_task","task_id":")" + task_id + on_third, "task_updated").find(task_id),
              std::string::npos);
    std::string runs;
    EXPECT_TRUE(wait_until([&] {
        runs = ask(0, R"({"type":"list_task_runs","task_id":")" + task_id + on_third, "task_run_list");
        const auto v = json::parse(runs.empty() ? R"({"runs":[]})" : runs);
        const auto& list = v.find("runs")->as_array();
        return !list.empty() && list[0].find("status")->as_string() != "running";
    }, 60s)) << runs;
}

}  // namespace
}  // namespace velk::test
