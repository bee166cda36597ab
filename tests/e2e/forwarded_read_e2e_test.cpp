// A member's answer to a read is not held behind the changes that member sent before it, while
// this node is slow to store them: a task listing is answered at once, also when the answer to a
// write of the same client waits in that line. The write's answer still waits for the changes
// before it, so that its client then finds them here.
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
        // A stores a change B sent only while the file exists.
        std::ofstream(release_).put('\n');
        ASSERT_TRUE(cluster_.restart(0, {{"VELKD_TEST_PEER_CHANGE_WAITS_FOR", release_.string()}}));
    }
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

    // Removed once the daemons have stopped.
    struct Release {
        std::filesystem::path file = std::filesystem::temp_directory_path() / ("velk-release-" + Uuid::new_v4().to_string());
        ~Release() { std::filesystem::remove(file); }
    } release;
    const std::filesystem::path& release_ = release.file;
    TestCluster cluster_;
};

// B's project reaches A first and waits there to be stored; B then answers a write that A's
// client asked of it, and then a task listing that another client of A asked.
TEST_F(ForwardedReadE2e, ATaskListingIsNotHeldBehindChangesThePeerSentBeforeIt) {
    const std::string b = cluster_.node(1).id.to_string();
    auto on_b = cluster_.client(1);
    on_b->send_text(create_task("listed-on-b", b));
    const auto made = on_b->next_of_type("task_created", 60s);
    ASSERT_TRUE(made);
    const std::string listed = rpc::decode_server_message(*made).get_if<sm::TaskCreated>()->task.id.to_string();

    std::filesystem::remove(release_);
    const std::string held = create_project(*on_b, 1, "waits-on-a");
    auto writer = cluster_.client(0, "writer");
    writer->send_text(create_task("made-on-b-for-a", b));
    ASSERT_TRUE(wait_until([&] { return cluster_.process(1).stderr_text().find("name=made-on-b-for-a") != std::string::npos; }, 60s));
    // Sent after the write's answer: on A's link from B, that answer is behind the held project.
    create_project(*on_b, 1, "after-the-write");

    auto reader = cluster_.client(0, "reader");
    reader->send_text(R"({"type":"list_tasks"})");
    const auto list = reader->next_of_type("task_list", 60s);
    ASSERT_TRUE(list);
    const auto* tasks = rpc::decode_server_message(*list).get_if<sm::TaskList>();
    EXPECT_TRUE(tasks->unreachable_nodes.empty()) << *list;
    bool found = false;
    for (const auto& t : tasks->tasks) found = found || t.id.to_string() == listed;
    EXPECT_TRUE(found) << "B's task missing from A's listing: " << *list;
    EXPECT_EQ(writer->count_of_type("task_created"), 0u) << "the write was answered before the project B sent first was stored";

    std::ofstream(release_).put('\n');
    ASSERT_TRUE(writer->next_of_type("task_created", 60s));
    writer->send_text(R"({"type":"list_projects"})");
    const auto projects = writer->next_of_type("project_list", 60s);
    ASSERT_TRUE(projects);
    bool stored = false;
    for (const auto& p : rpc::decode_server_message(*projects).get_if<sm::ProjectList>()->projects)
        stored = stored || p.id.to_string() == held;
    EXPECT_TRUE(stored) << "A answered B's write before storing the project B sent first";
}

}  // namespace
}  // namespace velk::test
