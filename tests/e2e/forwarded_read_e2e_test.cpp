// A task listing across two members is not held behind changes one of them is slow to store:
// neither the answer to it, behind the changes its member sent first, nor the listing asked of a
// member still storing what the asker sent first. A write still waits for the changes before it,
// so that its client then finds them where it was answered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "daemon/rpc/message_codec.hpp"
#include "support/cluster_fixture.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace sm = wire::server_message;

class ForwardedReadE2e : public ::testing::Test {
protected:
    ForwardedReadE2e() : cluster_(options()) {}
    void SetUp() override {
        ASSERT_TRUE(cluster_.start_all());
        // Each node stores a change its peer sent only while its file exists.
        for (int i = 0; i < 2; ++i) {
            release(i);
            ASSERT_TRUE(cluster_.restart(i, {{"VELKD_TEST_PEER_CHANGE_WAITS_FOR", holds_[i].file.string()}}));
        }
    }
    void hold(int i) { std::filesystem::remove(holds_[i].file); }
    void release(int i) { std::ofstream(holds_[i].file).put('\n'); }
    void TearDown() override {
        if (HasFailure()) std::cerr << cluster_.logs();
    }
    static TestCluster::Options options() {
        TestCluster::Options o;
        o.nodes = 2;
        o.token = kTestToken;
        o.cluster_token = kTestClusterToken;
        o.binary = VELKD_TESTING_BINARY;
        return o;
    }

    static std::string create_task(const std::string& name, const std::string& node) {
        return R"({"type":"create_task","name":")" + name +
               R"(","executor":{"kind":"shell","command_line":"true"},"working_dir":"/tmp",)"
               R"("schedule":{"type":"cron","expression":"0 0 0 1 1 *"},"project_id":null,"node_id":")" +
               node + R"("})";
    }
    // The id of the project node i's client creates.
    std::string create_project(WsTestClient& c, int i, const std::string& name) {
        c.send_text(R"({"type":"create_project","name":")" + name + R"(","working_dir":)" +
                    toml_quoted(cluster_.node(i).dir->path().string()) + "}");
        const auto made = c.next_of_type("project_created", 60s);
        EXPECT_TRUE(made) << name;
        return made ? rpc::decode_server_message(*made).get_if<sm::ProjectCreated>()->project.id.to_string() : "";
    }

    // Whether a task listing that A's client asks for names task `id` (and lacks no node).
    bool a_lists(const std::string& id) {
        auto reader = cluster_.client(0, "reader");
        reader->send_text(R"({"type":"list_tasks"})");
        const auto reply = reader->next_of_type("task_list", 60s);
        EXPECT_TRUE(reply);
        if (!reply) return false;
        const auto decoded = rpc::decode_server_message(*reply);
        const auto* tasks = decoded.get_if<sm::TaskList>();
        EXPECT_TRUE(tasks->unreachable_nodes.empty()) << *reply;
        for (const auto& t : tasks->tasks)
            if (t.id.to_string() == id) return true;
        ADD_FAILURE() << "task " << id << " missing from A's listing: " << *reply;
        return false;
    }
    // A task of node i's own, made there.
    std::string task_of(int i) {
        auto c = cluster_.client(i);
        c->send_text(create_task("own-" + std::to_string(i), cluster_.node(i).id.to_string()));
        const auto made = c->next_of_type("task_created", 60s);
        EXPECT_TRUE(made);
        return made ? rpc::decode_server_message(*made).get_if<sm::TaskCreated>()->task.id.to_string() : "";
    }
    bool stores_project(int i, const std::string& id) {
        auto c = cluster_.client(i);
        c->send_text(R"({"type":"list_projects"})");
        const auto projects = c->next_of_type("project_list", 60s);
        EXPECT_TRUE(projects);
        if (!projects) return false;
        const auto decoded = rpc::decode_server_message(*projects);
        for (const auto& p : decoded.get_if<sm::ProjectList>()->projects)
            if (p.id.to_string() == id) return true;
        return false;
    }

    // Removed once the daemons have stopped.
    struct Release {
        std::filesystem::path file = std::filesystem::temp_directory_path() / ("velk-release-" + Uuid::new_v4().to_string());
        ~Release() { std::filesystem::remove(file); }
    } holds_[2];
    TestCluster cluster_;
};

// B's project reaches A first and waits there to be stored; then B answers A's task listing.
TEST_F(ForwardedReadE2e, TheAnswerIsNotHeldBehindChangesThePeerSentBeforeIt) {
    const std::string listed = task_of(1);
    auto on_b = cluster_.client(1);
    hold(0);
    const std::string held = create_project(*on_b, 1, "waits-on-a");
    EXPECT_TRUE(a_lists(listed));
    release(0);
    EXPECT_TRUE(wait_until([&] { return stores_project(0, held); }, 60s));
}

// A's project reaches B first and waits there to be stored; then A's clients ask B for a task
// listing and for a write.
TEST_F(ForwardedReadE2e, TheListingIsServedWhileChangesTheAskerSentBeforeItWaitToBeStored) {
    const std::string b = cluster_.node(1).id.to_string();
    const std::string listed = task_of(1);
    hold(1);
    auto on_a = cluster_.client(0);
    const std::string held = create_project(*on_a, 0, "waits-on-b");
    EXPECT_TRUE(a_lists(listed));

    auto writer = cluster_.client(0, "writer");
    writer->send_text(create_task("made-on-b-for-a", b));
    release(1);
    ASSERT_TRUE(writer->next_of_type("task_created", 60s));
    EXPECT_TRUE(stores_project(1, held)) << "B served A's write before storing the project A sent first";
}

}  // namespace
}  // namespace velk::test
