// Two real velkd processes, one of which has its wall clock set back an hour (through the test's
// clock shim, preloaded) after records were made through it: what a client renames through it
// then is a later change than the copy it renamed, and ends so on both nodes, though its time
// says otherwise.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "support/cluster_fixture.hpp"
#include "wire/json/reader.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

class ClusterClockE2e : public ::testing::Test {
protected:
    ClusterClockE2e() : cluster_([] {
          TestCluster::Options o;
          o.nodes = 2;
          o.binary = VELKD_TESTING_BINARY;
          return o;
      }()) {}

    void SetUp() override {
        set_clock(0s);
        cluster_.start(1, shimmed());
        cluster_.start(0);
        ASSERT_TRUE(cluster_.wait_healthy(0) && cluster_.wait_healthy(1));
        ASSERT_TRUE(cluster_.wait_linked());
    }

    std::filesystem::path clock_file() { return cluster_.node(1).dir->path() / "clock"; }
    // Node 1's environment: the shim, and removal marks saved only by the deletions that leave
    // them (as if it were always killed right after one).
    std::map<std::string, std::string> shimmed() {
        return {{"LD_PRELOAD", VELK_CLOCK_SHIM},
                {"VELK_TEST_CLOCK_FILE", clock_file().string()},
                {"VELKD_TEST_HOLD_REMOVAL_MARK_SAVES", "1"}};
    }
    // Node 1's clock runs `offset` from the machine's from now on.
    void set_clock(std::chrono::seconds offset) { set_clock_offset(clock_file(), offset); }

    // The name node i lists for record `id` in the `array` of the reply to `request`, or "".
    std::string named(int i, const std::string& request, const std::string& reply_type, const std::string& array,
                      const std::string& key, const std::string& id) {
        auto c = cluster_.client(i);
        c->send_text(request);
        auto reply = c->next_of_type(reply_type, 20s);
        if (!reply) return "";
        const auto doc = json::parse(*reply);
        for (const auto& item : doc.find(array)->as_array())
            if (item.find("id")->as_string() == id) return item.find(key)->as_string();
        return "";
    }

    TestCluster cluster_;
};

TEST_F(ClusterClockE2e, ARenameAfterTheClockWasSetBackWinsEverywhere) {
    auto b = cluster_.client(1);
    struct Kind {
        std::string create, created, id_path, list, list_type, array, name_key;
        std::function<std::string(const std::string& id)> rename;
        std::string renamed;
    };
    const std::vector<Kind> kinds{
        {R"({"type":"create_project","name":"before","working_dir":"/tmp","run_as_users":{}})", "project_created",
         "project", R"({"type":"list_projects"})", "project_list", "projects", "name",
         [](const std::string& id) { return R"({"type":"update_project","project_id":")" + id + R"(","name":"after"})"; },
         "project_updated"},
        {R"({"type":"create_team","name":"before","working_dir":"/tmp","headless":true})", "team_created", "team",
         R"({"type":"list_teams"})", "team_list", "teams", "name",
         [](const std::string& id) { return R"({"type":"update_team","team_id":")" + id + R"(","name":"after"})"; },
         "team_updated"},
        {R"({"type":"create_chat","title":"before","provider":"claude","workspace_kind":"dedicated","workspace_dir":)" +
             toml_quoted((cluster_.node(1).dir->path() / "chat").string()) + "}",
         "chat_created", "chat", R"({"type":"list_chats"})", "chat_list", "chats", "title",
         [](const std::string& id) { return R"({"type":"rename_chat","chat_id":")" + id + R"(","title":"after"})"; },
         "chat_updated"},
    };
    std::vector<std::string> ids;
    for (const auto& k : kinds) {
        b->send_text(k.create);
        auto created = b->next_of_type(k.created, 30s);
        ASSERT_TRUE(created) << k.created;
        ids.push_back(json::parse(*created).find(k.id_path)->find("id")->as_string());
        ASSERT_TRUE(wait_until([&] { return named(0, k.list, k.list_type, k.array, k.name_key, ids.back()) == "before"; }, 30s))
            << k.created;
    }
    set_clock(-3600s);
    for (std::size_t n = 0; n < kinds.size(); ++n) {
        const auto& k = kinds[n];
        const std::string& id = ids[n];
        b->send_text(k.rename(id));
        ASSERT_TRUE(b->next_of_type(k.renamed, 30s)) << k.renamed;
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(wait_until([&] { return named(i, k.list, k.list_type, k.array, k.name_key, id) == "after"; }, 30s))
                << k.created << " on node " << i << ": " << named(i, k.list, k.list_type, k.array, k.name_key, id);
    }
}

TEST_F(ClusterClockE2e, ATeamRemovedThroughANodeWhoseClockIsBehindStaysRemovedAfterARestart) {
    auto b = cluster_.client(1);
    b->send_text(R"({"type":"create_team","name":"before","working_dir":"/tmp","headless":true})");
    auto created = b->next_of_type("team_created", 30s);
    ASSERT_TRUE(created);
    const std::string id = json::parse(*created).find("team")->find("id")->as_string();
    const std::string list = R"({"type":"list_teams"})";
    ASSERT_TRUE(wait_until([&] { return named(0, list, "team_list", "teams", "name", id) == "before"; }, 30s));
    set_clock(-3600s);
    b->send_text(R"({"type":"update_team","team_id":")" + id + R"(","name":"after"})");
    ASSERT_TRUE(b->next_of_type("team_updated", 30s));
    ASSERT_TRUE(wait_until([&] { return named(0, list, "team_list", "teams", "name", id) == "after"; }, 30s));
    // Node 0 goes before it hears of the removal, and node 1 right after it.
    cluster_.process(0).signal(SIGKILL);
    ASSERT_TRUE(cluster_.process(0).wait_exit());
    b->send_text(R"({"type":"delete_team","team_id":")" + id + "\"}");
    ASSERT_TRUE(b->next_of_type("team_deleted", 30s));
    cluster_.process(1).signal(SIGKILL);
    ASSERT_TRUE(cluster_.process(1).wait_exit());
    cluster_.start(1, shimmed());
    cluster_.start(0);
    ASSERT_TRUE(cluster_.wait_healthy(0) && cluster_.wait_healthy(1));
    ASSERT_TRUE(cluster_.wait_linked());
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(wait_until([&] { return named(i, list, "team_list", "teams", "name", id).empty(); }, 30s))
            << "node " << i << " lists " << named(i, list, "team_list", "teams", "name", id);
}

}  // namespace
}  // namespace velk::test
