// A client of one node follows a session another node has just made, before that node's word of
// it has come (a busy link, say): its attach or subscription waits a moment for the owner and is
// then served through the cluster, as if the word had come first. A session nobody has heard of by
// then is not found. A leads (its id is the lowest), so asking the leader asks A itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "e2e/cluster_steps.hpp"
#include "e2e/shared_cluster.hpp"
#include "support/typed_client.hpp"
#include "support/ws_test_client.hpp"
#include "util/uuid.hpp"

namespace velk::test {
namespace owner_wait {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

constexpr int kA = 0;
constexpr int kB = 1;

struct Shape {
    const char* name;
    bool attach;    // else subscribe_output
    bool released;  // B's word of the session comes while A's client waits, else not at all
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

class SessionOwnerWaitE2e : public SharedClusterTest<SessionOwnerWaitE2e>, public ::testing::WithParamInterface<Shape> {
protected:
    static void SetUpTestSuite() {
        hold_ = new TempDir();
        auto o = shared_options();
        o.nodes = 3;
        o.binary = VELKD_TESTING_BINARY;
        o.env["VELKD_TEST_SESSION_NEWS_WAITS_FOR"] = held_file().string();
        start_shared(o, [](TestCluster& c) {
            c.node(kA).id = Uuid::parse("00000000-0000-4000-8000-0000000000a0");
            c.node(kB).id = Uuid::parse("ffffffff-0000-4000-8000-0000000000b0");
            c.node(2).id = Uuid::parse("eeeeeeee-0000-4000-8000-0000000000c0");
        });
    }
    static void TearDownTestSuite() {
        SharedClusterTest::TearDownTestSuite();
        delete hold_;
        hold_ = nullptr;
    }
    // While it does not exist, no node tells the others of the sessions it makes.
    static std::filesystem::path held_file() { return hold_->path() / "announce"; }
    void TearDown() override { std::ofstream{held_file()}; }

    static inline TempDir* hold_ = nullptr;
};

TEST_P(SessionOwnerWaitE2e, AFollowerOfASessionJustMadeElsewhereIsServedOnceItsOwnerIsKnown) {
    const Shape& shape = GetParam();
    std::filesystem::remove(held_file());
    auto owner = connect_typed(kB, "owner");
    const Uuid id = new_shell(*owner, node(kB).dir->path(), std::string("wait-") + shape.name);
    ASSERT_FALSE(id.is_nil());
    ASSERT_TRUE(claim(*owner, id));
    EXPECT_FALSE(session_listed(*cluster_, kA, id)) << "A heard of the session while its word was held back";

    auto follower = connect_typed(kA, "follower");
    const std::string before = cluster_->log_text(kA);
    if (shape.attach)
        follower->send(cm::Attach{id});
    else
        follower->send(cm::SubscribeOutput{id, std::nullopt});
    if (!shape.released) {
        auto refused = follower->next<sm::Error>({}, 60s);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->message, "session " + id.to_string() + " not found");
        kill_session(*owner, id);
        return;
    }
    // Once A waits for the owner, B's word of it goes out.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto log = cluster_->log_text(kA);
            return log.size() > before.size() &&
                   log.find("owner unknown: waiting for the session's owner", before.size()) != std::string::npos;
        },
        60s))
        << "A did not wait for the owner";
    std::ofstream{held_file()};
    auto answer = follower->next_matching(
        [](const wire::ServerMessage& m) {
            return m.kind() == wire::ServerMessage::Kind::Attached || m.kind() == wire::ServerMessage::Kind::Error;
        },
        60s);
    ASSERT_TRUE(answer);
    if (const auto* refused = answer->get_if<sm::Error>()) FAIL() << refused->message;
    // The client follows it from then on.
    type_into(*owner, id, "echo followed-$((6*7))\n");
    std::string seen;
    while (seen.find("followed-42") == std::string::npos) {
        auto f = follower->frames().next([](const WsFrame& f) { return f.binary; }, 60s);
        ASSERT_TRUE(f) << "no output reached the follower";
        if (auto out = parse_output_frame(*f); out && out->session_id == id.to_string()) seen += out->bytes;
    }
    kill_session(*owner, id);
}

constexpr Shape kShapes[] = {
    {"attach", true, true},
    {"subscribe", false, true},
    {"attach_never_told", true, false},
    {"subscribe_never_told", false, false},
};

INSTANTIATE_TEST_SUITE_P(Shapes, SessionOwnerWaitE2e, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

}  // namespace owner_wait
}  // namespace velk::test
