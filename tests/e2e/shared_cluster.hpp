#pragma once
// A cluster that every test of a suite shares: started before the suite's first test, stopped
// after its last. `Suite` gives each suite a cluster of its own.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/cluster_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/ws_test_client.hpp"
#include "wire/json/reader.hpp"
#include "wire/messages.hpp"

namespace velk::test {

template <typename Suite>
class SharedClusterTest : public ::testing::Test {
protected:
    // Options with the suite tokens every shared cluster uses.
    static TestCluster::Options shared_options() {
        TestCluster::Options o;
        o.token = kTestToken;
        o.cluster_token = kTestClusterToken;
        return o;
    }
    // Two nodes, the first dialling the second and the second nobody: the second, restarted
    // alone, waits for the first to come back.
    static TestCluster::Options one_way_pair() {
        auto o = shared_options();
        o.nodes = 2;
        o.peers_of = {{1}, {}};
        return o;
    }
    // Two linked nodes where node 1 leads (it has the lowest id) and node 0 is where clients ask.
    static void start_led_pair() {
        auto o = shared_options();
        o.nodes = 2;
        start_shared(o, [](TestCluster& c) {
            c.node(1).id = Uuid::parse("00000000-0000-4000-8000-0000000000b0");
            c.node(0).id = Uuid::parse("ffffffff-0000-4000-8000-0000000000a0");
        });
    }
    // `before_start` may change the nodes (their ids, say) before they start.
    static void start_shared(const TestCluster::Options& o,
                             const std::function<void(TestCluster&)>& before_start = {}) {
        cluster_ = new TestCluster(o);
        if (before_start) before_start(*cluster_);
        ASSERT_TRUE(cluster_->start_all());
    }
    static void TearDownTestSuite() {
        delete cluster_;
        cluster_ = nullptr;
    }
    static TestCluster::Node& node(int i) { return cluster_->node(i); }
    std::unique_ptr<WsTestClient> connect(int i, const std::string& name = "test") { return cluster_->client(i, name); }
    std::unique_ptr<TypedClient> connect_typed(int i, const std::string& name = "test") {
        return cluster_->typed_client(i, name);
    }

    // The reply of type T to `request` on a fresh typed client of node i (nothing, and a test
    // failure, when none comes).
    template <typename T>
    std::optional<T> ask(int i, const wire::ClientMessage& request) {
        auto c = connect_typed(i);
        c->send(request);
        auto reply = c->template next<T>({}, std::chrono::seconds(60));
        EXPECT_TRUE(reply) << wire::serialize_client_message(request);
        return reply;
    }

    // The reply of `type` to `request` on a fresh client of node i ("" and a test failure when none comes).
    std::string ask(int i, const std::string& request, const std::string& type) {
        auto c = connect(i);
        c->send_text(request);
        auto reply = c->next_of_type(type, std::chrono::seconds(60));
        EXPECT_TRUE(reply) << request;
        return reply.value_or("");
    }
    // The id of the member `record` of a reply ("" when it has none).
    static std::string record_id(const std::string& reply, const char* record) {
        auto doc = json::parse(reply);
        const auto* r = doc.find(record);
        return r && r->find("id") ? r->find("id")->as_string() : std::string();
    }

    static inline TestCluster* cluster_ = nullptr;
};

}  // namespace velk::test
