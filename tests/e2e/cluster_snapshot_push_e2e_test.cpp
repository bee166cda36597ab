// Two real velkd processes: a member that catches up a peer's snapshot of many projects tells its
// clients each record the snapshot changed, once, and nothing else, and a client with requests
// in flight gets every reply, however much the snapshot brought.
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
// Projects B holds before it goes away, and those made while it is away: more than a
// connection's writer holds at once, so the snapshot's push would overflow it in one go.
constexpr int kHeld = 1000;
constexpr int kAdded = 4200;
// Made while B's client reads nothing: more than a channel holds for a connection that lags.
constexpr int kMadeLater = 100;

class ClusterSnapshotPushE2e : public SharedClusterTest<ClusterSnapshotPushE2e> {
protected:
    static void SetUpTestSuite() { start_shared(one_way_pair()); }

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

// B, away while A made thousands of projects, renamed and deleted some it held and made a team,
// catches up A's snapshot while its client has list requests unanswered (the client reads
// nothing until the snapshot is in, so the replies wait in B's writer). The client gets every
// reply, one push of each record the snapshot added or changed and none of the others, and every
// change made while it read nothing.
TEST_F(ClusterSnapshotPushE2e, AClientGetsEveryReplyAndEachChangeOfTheSnapshotOnce) {
    const auto held = make_projects(kHeld, "held-");
    ASSERT_EQ(held.size(), static_cast<std::size_t>(kHeld));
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
    const auto added = make_projects(kAdded, "added-");
    ASSERT_EQ(added.size(), static_cast<std::size_t>(kAdded));
    std::set<std::string> changed(added.begin(), added.end());
    for (int k = 0; k < 3; ++k) {
        const std::string id = held[static_cast<std::size_t>(k) * 100];
        const auto updated = ask(kA, R"({"type":"update_project","project_id":")" + id + R"(","name":"renamed-)" +
                                         std::to_string(k) + "\"}",
                                 "project_updated");
        ASSERT_NE(updated.find("renamed-"), std::string::npos) << updated;
        changed.insert(id);
    }
    const std::string removed = held.back();
    ask(kA, R"({"type":"delete_project","project_id":")" + removed + "\"}", "project_deleted");
    const std::string team = record_id(
        ask(kA, R"({"type":"create_team","name":"while-away","headless":true,"working_dir":)" + toml_quoted(dir()) + "}",
            "team_created"),
        "team");
    ASSERT_FALSE(team.empty());
    ASSERT_TRUE(cluster_->stop(kA));

    cluster_->start(kB);
    ASSERT_TRUE(cluster_->wait_healthy(kB));
    auto c = connect(kB, "busy");
    c->pause_reading(true);
    constexpr int kLists = 40;  // over 10 MB in all: more than the sockets hold
    for (int k = 0; k < kLists; ++k) c->send_text(R"({"type":"list_projects"})");
    cluster_->start(kA);
    ASSERT_TRUE(cluster_->wait_healthy(kA));
    ASSERT_TRUE(cluster_->wait_linked());
    ASSERT_TRUE(wait_until([&] { return node(kB).process->stderr_text().find("ws: snapshot_rx fired") != std::string::npos; },
                           60s))
        << "B never pushed what the snapshot brought";
    // While the client still reads nothing, A makes more: B's connection goes on serving its
    // other channels meanwhile, so none of their pushes is lost to a full channel.
    for (const auto& id : make_projects(kMadeLater, "later-")) changed.insert(id);

    c->pause_reading(false);
    int lists = 0;
    std::map<std::string, int> pushed;  // id -> project_updated pushes
    int deleted = 0, teams = 0;
    std::size_t changes_seen = 0;
    auto take = [&](const std::string& frame) {
        const auto type = json_string(frame, "type").value_or("");
        if (type == "project_list") {
            ++lists;
        } else if (type == "project_updated") {
            const auto id = record_id(frame, "project");
            if (++pushed[id] == 1 && changed.contains(id)) ++changes_seen;
        } else if (type == "project_deleted") {
            deleted += json_string(frame, "project_id") == removed;
        } else if (type == "team_updated") {
            teams += record_id(frame, "team") == team;
        }
        return type;
    };
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (lists < kLists || changes_seen < changed.size() || deleted == 0 || teams == 0) {
        auto f = c->next([](const WsFrame& f) { return !f.binary; }, 10s);
        ASSERT_TRUE(f && std::chrono::steady_clock::now() < until) << lists << " of " << kLists << " project lists, " << changes_seen << " of " << changed.size()
                       << " changed projects, " << deleted << " removal, " << teams << " team";
        take(f->data);
    }
    // The writer sends in order: what was pushed before the marker's reply has come with it.
    c->send_text(R"({"type":"get_cluster_config"})");
    for (std::string type; type != "cluster_config";) {
        auto f = c->next([](const WsFrame& f) { return !f.binary; }, 60s);
        ASSERT_TRUE(f);
        type = take(f->data);
    }
    EXPECT_EQ(lists, kLists);
    std::size_t unchanged = 0, repeated = 0;
    for (const auto& [id, n] : pushed) {
        unchanged += changed.contains(id) ? 0 : 1;
        repeated += n > 1 ? 1 : 0;
    }
    EXPECT_EQ(unchanged, 0u) << "projects the snapshot did not change were pushed";
    EXPECT_EQ(repeated, 0u) << "projects pushed more than once";
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(teams, 1);
}

}  // namespace
}  // namespace cluster_snapshot_push
}  // namespace velk::test
