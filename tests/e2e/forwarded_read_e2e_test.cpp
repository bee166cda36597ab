// A task listing across two members is not held behind changes one of them is slow to store:
// neither the answer to it, behind the changes its member sent first, nor the listing asked of a
// member still storing what the asker sent first. A write still waits for the changes before it,
// so that its client then finds them where it was answered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/typed_client.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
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

    // A task `name` to be kept on node `node`.
    static cm::CreateTask create_task(const std::string& name, const Uuid& node) {
        auto m = never_due_task(name, "true", "/tmp");
        m.node_id = node.to_string();
        return m;
    }
    // The id of the project node i's client creates.
    Uuid create_project(TypedClient& c, int i, const std::string& name) {
        cm::CreateProject m;
        m.name = name;
        m.working_dir = cluster_.node(i).dir->path().string();
        c.send(m);
        const auto made = c.next<sm::ProjectCreated>({}, 60s);
        EXPECT_TRUE(made) << name;
        return made ? made->project.id : Uuid::nil();
    }

    // Whether a task listing that A's client asks for names task `id` (and lacks no node).
    bool a_lists(const Uuid& id) {
        auto reader = cluster_.typed_client(0, "reader");
        reader->send(request(wire::ClientMessage::Kind::ListTasks));
        const auto tasks = reader->next<sm::TaskList>({}, 60s);
        EXPECT_TRUE(tasks);
        if (!tasks) return false;
        const std::string shown = wire::serialize_server_message(*tasks);
        EXPECT_TRUE(tasks->unreachable_nodes.empty()) << shown;
        for (const auto& t : tasks->tasks)
            if (t.id == id) return true;
        ADD_FAILURE() << "task " << id.to_string() << " missing from A's listing: " << shown;
        return false;
    }
    // A task of node i's own, made there.
    Uuid task_of(int i) {
        auto c = cluster_.typed_client(i);
        c->send(create_task("own-" + std::to_string(i), cluster_.node(i).id));
        const auto made = c->next<sm::TaskCreated>({}, 60s);
        EXPECT_TRUE(made);
        return made ? made->task.id : Uuid::nil();
    }
    bool stores_project(int i, const Uuid& id) {
        auto c = cluster_.typed_client(i);
        c->send(request(wire::ClientMessage::Kind::ListProjects));
        const auto projects = c->next<sm::ProjectList>({}, 60s);
        EXPECT_TRUE(projects);
        if (!projects) return false;
        for (const auto& p : projects->projects)
            if (p.id == id) return true;
        return false;
    }

    // Removed once the daemons have stopped.
    struct Release {
        std::filesystem::path file =
            std::filesystem::temp_directory_path() / ("velk-release-" + Uuid::new_v4().to_string());
        ~Release() { std::filesystem::remove(file); }
    } holds_[2];
    TestCluster cluster_;
};

// B's project reaches A first and waits there to be stored; then B answers A's task listing.
TEST_F(ForwardedReadE2e, TheAnswerIsNotHeldBehindChangesThePeerSentBeforeIt) {
    const Uuid listed = task_of(1);
    auto on_b = cluster_.typed_client(1);
    hold(0);
    const Uuid held = create_project(*on_b, 1, "waits-on-a");
    EXPECT_TRUE(a_lists(listed));
    release(0);
    EXPECT_TRUE(wait_until([&] { return stores_project(0, held); }, 60s));
}

// A's project reaches B first and waits there to be stored; then A's clients ask B for a task
// listing and for a write.
TEST_F(ForwardedReadE2e, TheListingIsServedWhileChangesTheAskerSentBeforeItWaitToBeStored) {
    const Uuid listed = task_of(1);
    hold(1);
    auto on_a = cluster_.typed_client(0);
    const Uuid held = create_project(*on_a, 0, "waits-on-b");
    EXPECT_TRUE(a_lists(listed));

    auto writer = cluster_.typed_client(0, "writer");
    writer->send(create_task("made-on-b-for-a", cluster_.node(1).id));
    release(1);
    ASSERT_TRUE(writer->next<sm::TaskCreated>({}, 60s));
    EXPECT_TRUE(stores_project(1, held)) << "B served A's write before storing the project A sent first";
}

}  // namespace
}  // namespace velk::test
