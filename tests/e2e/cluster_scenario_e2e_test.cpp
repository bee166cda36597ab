// Three real daemons: a chat, a team and a task, each made on a different node, are seen from
// every node, and still are after each node in turn has been restarted.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/git_repo.hpp"
#include "util/uuid.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;
using Request = wire::ClientMessage::Kind;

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
    template <typename T>
    std::optional<T> ask(int i, const wire::ClientMessage& request) {
        return ask_node<T>(cluster_, i, request);
    }
    // Whether `list` holds a record for which `is` holds.
    template <typename List, typename Is>
    static bool holds(const List& list, const Is& is) {
        return std::any_of(list.begin(), list.end(), is);
    }
    // Whether every node's listings show the chat, the team and the task.
    void expect_everywhere(const Uuid& chat, const Uuid& team, const std::string& task) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(wait_until(
                [&] {
                    auto list = ask<sm::ChatList>(i, wire::ClientMessage(Request::ListChats));
                    return list && holds(list->chats, [&](const wire::ChatInfo& c) { return c.id == chat; });
                },
                30s))
                << "chat missing on node " << i;
            EXPECT_TRUE(wait_until(
                [&] {
                    auto list = ask<sm::TeamList>(i, wire::ClientMessage(Request::ListTeams));
                    return list && holds(list->teams, [&](const wire::Team& t) { return t.id == team; });
                },
                30s))
                << "team missing on node " << i;
            EXPECT_TRUE(wait_until(
                [&] {
                    auto list = ask<sm::TaskList>(i, wire::ClientMessage(Request::ListTasks));
                    return list && holds(list->tasks, [&](const wire::Task& t) { return t.name == task; });
                },
                60s))
                << "task missing on node " << i;
        }
    }

    TestCluster cluster_;
};

TEST_F(ClusterScenarioE2e, AChatATeamAndATaskAreSeenFromEveryNodeAcrossRestarts) {
    ASSERT_TRUE(cluster_.start_all());

    const auto workspace = cluster_.node(0).dir->path() / "chat-ws";
    fs::create_directories(workspace);
    cm::CreateChat create_chat;
    create_chat.title = "Cluster plan";
    create_chat.provider = wire::AgentProvider::Claude;
    create_chat.workspace_kind = wire::ChatWorkspaceKind::Dedicated;
    create_chat.workspace_dir = workspace.string();
    auto chat_reply = ask<sm::ChatCreated>(0, create_chat);
    ASSERT_TRUE(chat_reply) << cluster_.process(0).stderr_text();
    const Uuid chat = chat_reply->chat.id;

    const auto repo = cluster_.node(1).dir->path() / "repo";
    fs::create_directories(repo);
    init_repo(repo);
    commit_file(repo, "base.txt", "base\n", "base");
    cm::CreateTeam create_team;
    create_team.name = "crew";
    create_team.working_dir = repo.string();
    create_team.headless = true;
    auto team_reply = ask<sm::TeamCreated>(1, create_team);
    ASSERT_TRUE(team_reply) << cluster_.process(1).stderr_text();
    const Uuid team = team_reply->team.id;

    const std::string task = "nightly-" + Uuid::new_v4().to_string().substr(0, 8);
    auto task_reply = ask<sm::TaskCreated>(2, never_due_task(task, "true", cluster_.node(2).dir->path()));
    ASSERT_TRUE(task_reply) << cluster_.process(2).stderr_text();

    expect_everywhere(chat, team, task);
    // Usable from a node that did not make it: the team's details come from the second node's copy.
    auto details = ask<sm::TeamList>(2, cm::GetTeam{team});
    ASSERT_TRUE(details);
    EXPECT_TRUE(holds(details->teams, [](const wire::Team& t) { return t.name == "crew"; }));

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cluster_.restart(i));
    expect_everywhere(chat, team, task);

    // Still usable from nodes that did not make them: the chat opens on the third node, and the
    // task, triggered through the first, runs on the node that keeps it.
    auto history = ask<sm::ChatHistory>(2, cm::OpenChat{chat});
    ASSERT_TRUE(history) << "no chat history on node 2";
    EXPECT_EQ(history->chat.id, chat);
    const Uuid task_id = task_reply->task.id;
    const std::string third = cluster_.node(2).id.to_string();
    auto triggered = ask<sm::TaskUpdated>(0, cm::TriggerTask{task_id, third});
    ASSERT_TRUE(triggered);
    EXPECT_EQ(triggered->task.id, task_id);
    std::string runs;
    EXPECT_TRUE(wait_until(
        [&] {
            auto list = ask<sm::TaskRunList>(0, cm::ListTaskRuns{task_id, third});
            runs = list ? wire::serialize_server_message(*list) : "no task_run_list";
            return list && !list->runs.empty() && list->runs[0].status != wire::TaskRunStatus::Running;
        },
        60s))
        << runs;
}

}  // namespace
}  // namespace velk::test
