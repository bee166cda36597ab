// Two real velkd processes: a member that catches up a peer's snapshot of many projects tells its
// clients only what the snapshot changed, each once, and a client with requests in flight gets
// every reply, however much the snapshot brought.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/shared_cluster.hpp"
#include "support/cluster_fixture.hpp"
#include "support/ws_test_client.hpp"
#include "wire/json/reader.hpp"

namespace velk::test {
namespace cluster_snapshot_push {
namespace {

using namespace std::chrono_literals;

constexpr int kA = 0;
constexpr int kB = 1;
// More than a connection's writer holds at once, so a push of every project would overflow it.
constexpr int kProjects = 4200;

class ClusterSnapshotPushE2e : public SharedClusterTest<ClusterSnapshotPushE2e> {
protected:
    static void SetUpTestSuite() {
        auto o = shared_options();
        o.nodes = 2;
        // A dials B and B dials nobody, so that B restarted alone waits for A to come back.
        o.peers_of = {{kB}, {}};
        start_shared(o);
    }

    std::string dir() { return node(kA).dir->path().string(); }

    static std::size_t listed(const std::string& project_list) {
        auto doc = json::parse(project_list);
        const auto* projects = doc.find("projects");
        return projects ? projects->as_array().size() : 0;
    }

    // `count` projects made on A through one client, many requests in flight at a time; their ids.
    std::vector<std::string> make_projects(int count, const std::string& prefix) {
        auto c = connect(kA);
        std::vector<std::string> ids;
        int sent = 0;
        while (static_cast<int>(ids.size()) < count) {
            while (sent < count && sent - static_cast<int>(ids.size()) < 64) {
                c->send_text(R"({"type":"create_project","name":")" + prefix + std::to_string(sent++) +
                             R"(","working_dir":)" + toml_quoted(dir()) + R"(,"run_as_users":{}})");
            }
            auto created = c->next_of_type("project_created", 60s);
            if (!created) {
                ADD_FAILURE() << "no project_created after " << ids.size();
                return ids;
            }
            ids.push_back(record_id(*created, "project"));
        }
        return ids;
    }
};

// B, away while A renamed, created and deleted projects and made a team, catches up A's snapshot
// of thousands of projects while its client has list requests unanswered (the client reads
// nothing meanwhile, so the replies wait in B's writer). The client gets every reply, one push
// of each record the snapshot changed and none of the others.
TEST_F(ClusterSnapshotPushE2e, AClientGetsEveryReplyAndOnlyWhatTheSnapshotChanged) {
    const auto held = make_projects(kProjects, "held-");
    ASSERT_EQ(held.size(), static_cast<std::size_t>(kProjects));
    {
        auto b = connect(kB);
        ASSERT_TRUE(wait_until(
            [&] {
                b->send_text(R"({"type":"list_projects"})");
                auto list = b->next_of_type("project_list", 60s);
                return list && listed(*list) == held.size();
            },
            120s))
            << "B never listed the projects made on A";
    }

    ASSERT_TRUE(cluster_->stop(kB));
    std::set<std::string> changed;
    for (int k = 0; k < 3; ++k) {
        const std::string id = held[static_cast<std::size_t>(k) * 100];
        const auto updated = ask(kA, R"({"type":"update_project","project_id":")" + id + R"(","name":"renamed-)" +
                                         std::to_string(k) + "\"}",
                                 "project_updated");
        ASSERT_NE(updated.find("renamed-"), std::string::npos) << updated;
        changed.insert(id);
    }
    for (const auto& id : make_projects(3, "new-")) changed.insert(id);
    const std::string removed = held.back();
    ask(kA, R"({"type":"delete_project","project_id":")" + removed + "\"}", "project_deleted");
    const std::string team = record_id(
        ask(kA, R"({"type":"create_team","name":"while-away","headless":true,"working_dir":)" + toml_quoted(dir()) + "}",
            "team_created"),
        "team");
    ASSERT_EQ(changed.size(), 6u);
    ASSERT_FALSE(team.empty());
    ASSERT_TRUE(cluster_->stop(kA));

    cluster_->start(kB);
    ASSERT_TRUE(cluster_->wait_healthy(kB));
    auto c = connect(kB, "busy");
    c->pause_reading(true);
    constexpr int kLists = 10;  // each the whole list, a few MB in all: more than the socket holds
    for (int k = 0; k < kLists; ++k) c->send_text(R"({"type":"list_projects"})");
    cluster_->start(kA);
    ASSERT_TRUE(cluster_->wait_healthy(kA));
    ASSERT_TRUE(cluster_->wait_linked());
    ASSERT_TRUE(wait_until([&] { return node(kB).process->stderr_text().find("ws: snapshot_rx fired") != std::string::npos; },
                           60s))
        << "B never pushed what the snapshot brought";

    c->pause_reading(false);
    c->send_text(R"({"type":"get_cluster_config"})");
    int lists = 0;
    std::map<std::string, int> pushed;  // id -> project_updated pushes
    int deleted = 0, teams = 0;
    // The writer sends in order: the marker's reply comes after every reply and push before it.
    for (bool marker = false; !marker;) {
        auto f = c->next([](const WsFrame& f) { return !f.binary; }, 60s);
        ASSERT_TRUE(f) << "stopped after " << lists << " of " << kLists << " project lists";
        const auto type = json_string(f->data, "type").value_or("");
        if (type == "project_list")
            ++lists;
        else if (type == "project_updated") {
            ++pushed[record_id(f->data, "project")];
        } else if (type == "project_deleted") {
            deleted += json_string(f->data, "project_id") == removed;
        } else if (type == "team_updated") {
            teams += record_id(f->data, "team") == team;
        } else if (type == "cluster_config") {
            marker = true;
        }
    }
    EXPECT_EQ(lists, kLists) << "every reply";
    for (const auto& id : changed) EXPECT_EQ(pushed[id], 1) << "pushed once: " << id;
    std::size_t unchanged = 0;
    for (const auto& [id, n] : pushed) unchanged += changed.contains(id) ? 0 : 1;
    EXPECT_EQ(unchanged, 0u) << "projects the snapshot did not change were pushed";
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(teams, 1);
}

}  // namespace
}  // namespace cluster_snapshot_push
}  // namespace velk::test
