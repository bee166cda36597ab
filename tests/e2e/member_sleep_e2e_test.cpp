// Two linked daemons, B naming A as its seed, where B sleeps as a laptop does (SIGSTOP for longer
// than its links live, then SIGCONT) while work is under way between them: what was asked of
// it ends as the asker was told.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ServerMessage::Kind;
using namespace std::chrono_literals;

class MemberSleepE2e : public ::testing::Test {
protected:
    static constexpr int a = 0;
    static constexpr int b = 1;

    void start(const std::vector<std::string>& node_config = {}, const std::map<std::string, std::string>& env = {}) {
        TestCluster::Options o;
        o.env = env;
        o.nodes = 2;
        o.token = kTestToken;
        o.cluster_token = kTestClusterToken;
        o.peers_of = {{}, {a}};
        o.node_config = node_config;
        cluster_ = std::make_unique<TestCluster>(o);
        ASSERT_TRUE(cluster_->start_all());
    }
    void TearDown() override {
        if (!cluster_) return;
        for (int i = 0; i < cluster_->size(); ++i)
            if (cluster_->node(i).process && cluster_->process(i).running()) cluster_->process(i).signal(SIGCONT);
    }
    TestCluster::Node& node(int i) { return cluster_->node(i); }
    std::string log(int i) { return cluster_->process(i).stderr_text(); }
    std::unique_ptr<TypedClient> connect(int i) { return cluster_->typed_client(i, "sleep-test"); }
    // B asleep from now on; `woken` wakes it.
    void sleep_b() {
        cluster_->process(b).signal(SIGSTOP);
        slept_at_ = std::chrono::steady_clock::now();
    }
    // B woken once it has slept `length`.
    void wake_b_after(std::chrono::seconds length) {
        wait_until([&] { return std::chrono::steady_clock::now() - slept_at_ >= length; }, length + 60s);
        cluster_->process(b).signal(SIGCONT);
    }

    std::unique_ptr<TestCluster> cluster_;
    std::chrono::steady_clock::time_point slept_at_;
};

// --- the stop of a node whose peer sleeps ---

// SIGTERM with the only peer asleep: the drain gives up on it within its time, and nothing of
// the link to the sleeper holds the stop beyond that.
TEST_F(MemberSleepE2e, AStopWithItsOnlyPeerAsleepEndsWithTheDrain) {
    start({"drain_timeout_secs = 4"});
    sleep_b();
    cluster_->process(a).signal(SIGTERM);
    const auto status = cluster_->process(a).wait_exit(60s);
    cluster_->process(b).signal(SIGCONT);
    ASSERT_TRUE(status) << log(a);
    const std::string text = log(a);
    const auto drained = text.find("drain complete, shutting down");
    EXPECT_NE(drained, std::string::npos) << text;
    EXPECT_NE(text.find("daemon stopped", drained), std::string::npos) << text;
    // The straggler wait after the drain would have ended the stop 10 s later, with this line.
    EXPECT_EQ(text.find("cluster node tasks still running at shutdown"), std::string::npos) << text;
}

}  // namespace
}  // namespace velk::test
