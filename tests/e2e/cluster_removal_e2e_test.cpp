// Records removed while a member was down stay removed when it comes back: a project, a team, an
// SSH connection and an agent document made on A and known on B and C are deleted on A while C is
// stopped; once C is back and the members have exchanged snapshots, no node lists them, C's own
// copies are gone too, and they stay gone after C restarts again.
#include <gtest/gtest.h>

#include "support/cluster_fixture.hpp"
#include "util/uuid.hpp"
#include "wire/json/reader.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

struct Kind {
    std::string name, list, list_reply;
};

class ClusterRemovalE2e : public ::testing::Test {
protected:
    ClusterRemovalE2e() : cluster_(options()) {}
    static TestCluster::Options options() {
        TestCluster::Options o;
        o.token = kTestToken;
        o.cluster_token = kTestClusterToken;
        return o;
    }
    void SetUp() override { ASSERT_TRUE(cluster_.start_all()); }

    // The first reply of `type` (or an error) to `request` on node i.
    std::string ask(int i, const std::string& request, const std::string& type) {
        auto c = cluster_.client(i);
        c->send_text(request);
        auto reply = c->next(
            [&](const WsFrame& f) {
                auto t = json_field(f.data, "type");
                return !f.binary && (t == type || t == "error" || t == "ssh_error" || t == "agent_doc_error");
            },
            30s);
        EXPECT_TRUE(reply) << request;
        return reply ? reply->data : std::string();
    }
    std::string create_project(int i, const std::string& name) {
        const std::string dir = cluster_.node(i).dir->path().string();
        return json_field(ask(i, R"({"type":"create_project","name":)" + toml_quoted(name) + R"(,"working_dir":)" +
                                     toml_quoted(dir) + "}",
                              "project_created"),
                          "id")
            .value_or("");
    }
    bool listed(int i, const Kind& kind, const std::string& id) {
        return ask(i, kind.list, kind.list_reply).find(id) != std::string::npos;
    }
    // Whether `ids` (by kind) are listed on node i: all of them, or none.
    bool all_listed(int i, const std::vector<std::pair<Kind, std::string>>& ids, bool expected) {
        for (const auto& [kind, id] : ids)
            if (listed(i, kind, id) != expected) {
                last_miss_ = kind.name + " " + id + " on node " + std::to_string(i);
                return false;
            }
        return true;
    }
    std::size_t snapshots_from(int i, int from) {
        const std::string log = cluster_.process(i).stderr_text(), needle = "from=" + cluster_.node(from).id.to_string();
        std::size_t n = 0;
        for (auto at = log.find("applying full state snapshot"); at != std::string::npos;
             at = log.find("applying full state snapshot", at + 1))
            n += log.substr(at, log.find('\n', at) - at).find(needle) != std::string::npos;
        return n;
    }

    TestCluster cluster_;
    std::string last_miss_;  // what all_listed last found otherwise than expected
};

TEST_F(ClusterRemovalE2e, RecordsRemovedWhileAMemberWasDownStayRemovedWhenItReturns) {
    const Kind project{"project", R"({"type":"list_projects"})", "project_list"};
    const Kind team{"team", R"({"type":"list_teams"})", "team_list"};
    const Kind ssh{"ssh connection", R"({"type":"list_ssh_connections"})", "ssh_connections"};
    const Kind doc{"agent document", R"({"type":"list_agent_docs"})", "agent_docs"};

    const std::string dir = cluster_.node(0).dir->path().string();
    const std::string project_id = create_project(0, "short-lived");
    const std::string team_id =
        *json_field(ask(0, R"({"type":"create_team","name":"short-lived","headless":true,"working_dir":)" +
                               toml_quoted(dir) + "}",
                        "team_created"),
                    "id");
    const std::string ssh_id = Uuid::new_v4().to_string();
    ask(0, R"({"type":"save_ssh_connection","connection":{"id":")" + ssh_id +
               R"(","name":"short-lived","host":"127.0.0.1","port":22,"username":"nobody","auth":{"method":"agent"},)"
               R"("extra_args":[],"created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z"}})",
        "ssh_connection_saved");
    const std::string doc_id = Uuid::new_v4().to_string();
    ask(0, R"({"type":"save_agent_doc","doc":{"id":")" + doc_id +
               R"(","scope":{"kind":"project","project_id":")" + doc_id + R"("},"targets":[{"key":"claude","rel_path":"CLAUDE.md","content":"x",)"
               R"("enabled":true}],"created_at":"2020-01-01T00:00:00Z","updated_at":"2020-01-01T00:00:00Z"}})",
        "agent_doc_saved");
    const std::vector<std::pair<Kind, std::string>> ids{
        {project, project_id}, {team, team_id}, {ssh, ssh_id}, {doc, doc_id}};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(wait_until([&] { return all_listed(i, ids, true); }, 60s)) << last_miss_;

    cluster_.stop(2);
    ASSERT_TRUE(cluster_.wait_peers(0, 1));
    ask(0, R"({"type":"delete_project","project_id":")" + project_id + "\"}", "project_deleted");
    ask(0, R"({"type":"delete_team","team_id":")" + team_id + "\"}", "team_deleted");
    ask(0, R"({"type":"delete_ssh_connection","id":")" + ssh_id + "\"}", "ssh_connection_deleted");
    ask(0, R"({"type":"delete_agent_doc","id":")" + doc_id + "\"}", "agent_doc_deleted");
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(wait_until([&] { return all_listed(i, ids, false); }, 60s)) << last_miss_;

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "C back" : "C restarted again");
        const std::size_t a_had = snapshots_from(0, 2);
        if (round == 0) {
            cluster_.start(2);
            ASSERT_TRUE(cluster_.wait_healthy(2));
            ASSERT_TRUE(cluster_.wait_linked());
        } else {
            ASSERT_TRUE(cluster_.restart(2));
        }
        // Both ways of the link carried a snapshot, C's own copies included (C's log is its new run's).
        ASSERT_TRUE(wait_until([&] { return snapshots_from(0, 2) > a_had && snapshots_from(2, 0) >= 1; }, 60s));
        // A change made after the snapshots on each side of the link arrives after them: once it
        // is listed, the snapshots have been applied.
        const std::string from_c = create_project(2, "after-c-" + std::to_string(round));
        const std::string from_a = create_project(0, "after-a-" + std::to_string(round));
        ASSERT_TRUE(wait_until([&] { return listed(0, project, from_c) && listed(1, project, from_c); }, 60s));
        ASSERT_TRUE(wait_until([&] { return listed(2, project, from_a); }, 60s));
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(all_listed(i, ids, false)) << last_miss_;
    }
}

}  // namespace
}  // namespace velk::test
