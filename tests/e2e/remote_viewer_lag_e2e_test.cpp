// A viewer of a session that stops reading while the session floods, on the node that runs it or
// on another one, alone there or beside viewers that read on: when it reads again, or subscribes
// anew, it is told it fell behind, goes on from what the ring still holds or from a terminal reset
// (a new subscription from before the ring is told to resynchronise), and gets all the output that
// follows. Its stall holds back neither the program nor anyone else.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "daemon/sessions/session_streams.hpp"
#include "e2e/cluster_steps.hpp"
#include "e2e/shared_cluster.hpp"
#include "support/typed_client.hpp"
#include "support/ws_test_client.hpp"
#include "util/uuid.hpp"

namespace velk::test {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;
using Kind = wire::ServerMessage::Kind;

// Node 1 (B) runs the session and leads; node 0 (A) is the other node.
constexpr int kA = 0;
constexpr int kB = 1;
// Far past what a stopped client's broadcast, queues and sockets hold.
constexpr std::size_t kFloodBytes = 64u << 20;

struct Shape {
    const char* name;
    bool on_owner;     // the viewers are clients of B, else of A
    int viewers;       // there, the first of them the one that stops
    bool resubscribe;  // it goes on by a new subscription from its last frame, else by reading again
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

// What a client got of a session's output: how many 'Z's, whether a terminal reset came among
// them, the last frame's sequence number.
struct Seen {
    std::size_t z = 0;
    bool reset = false;
    std::uint64_t last_seq = 0;
};

// Reads `c`'s output of session `id` until it holds `marker`; nothing when a minute passes
// without a frame first.
std::optional<Seen> read_until(TypedClient& c, const Uuid& id, const std::string& marker) {
    Seen seen;
    std::string tail;
    while (tail.find(marker) == std::string::npos) {
        auto f = c.frames().next([](const WsFrame& f) { return f.binary; }, 60s);
        if (!f) return std::nullopt;
        auto out = parse_output_frame(*f);
        if (!out || out->session_id != id.to_string()) continue;
        seen.z += static_cast<std::size_t>(std::count(out->bytes.begin(), out->bytes.end(), 'Z'));
        seen.reset = seen.reset || out->bytes.find(sessions::kTerminalResetPrefix) != std::string::npos;
        seen.last_seq = out->seq;
        tail += out->bytes;
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    return seen;
}

std::string flood(std::size_t bytes, const std::string& marker) {
    return "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\000' '\\132'; echo; echo " + marker + "-$((6*7))\n";
}

class RemoteViewerLagE2e : public SharedClusterTest<RemoteViewerLagE2e>, public ::testing::WithParamInterface<Shape> {
protected:
    static void SetUpTestSuite() { start_led_pair(); }
};

TEST_P(RemoteViewerLagE2e, AViewerThatFellBehindIsToldCaughtUpAndGetsAllThatFollows) {
    const Shape& shape = GetParam();
    const int at = shape.on_owner ? kB : kA;
    auto owner = connect_typed(kB, "owner");
    const Uuid id = new_shell(*owner, node(kB).dir->path(), std::string("lag-") + shape.name);
    ASSERT_FALSE(id.is_nil());
    ASSERT_TRUE(claim(*owner, id));
    ASSERT_TRUE(subscribe(*owner, id));
    if (!shape.on_owner) {
        ASSERT_TRUE(wait_until([&] { return session_listed(*cluster_, kA, id); }, 30s));
    }
    std::vector<std::unique_ptr<TypedClient>> viewers;
    // A small receive buffer: the daemon sees it stop at once.
    const auto& there = *node(at).process;
    viewers.push_back(std::make_unique<TypedClient>(there.port(), kTestToken, "stalled", 4096, there.host()));
    for (int i = 1; i < shape.viewers; ++i) viewers.push_back(connect_typed(at, "reader " + std::to_string(i)));
    for (auto& v : viewers) ASSERT_TRUE(subscribe(*v, id));

    type_into(*owner, id, "echo warm-$((6*7))\n");
    std::vector<Seen> before;
    ASSERT_TRUE(read_until(*owner, id, "warm-42"));
    for (auto& v : viewers) {
        auto seen = read_until(*v, id, "warm-42");
        ASSERT_TRUE(seen);
        before.push_back(*seen);
    }

    auto& stalled = *viewers.front();
    stalled.frames().pause_reading(true);
    type_into(*owner, id, flood(kFloodBytes, "flooded"));
    // The program is not held, nor is anyone who reads on: every byte reaches them, untold of lags.
    auto owner_seen = read_until(*owner, id, "flooded-42");
    ASSERT_TRUE(owner_seen) << "the owner's own client stopped";
    EXPECT_EQ(owner_seen->z, kFloodBytes);
    for (std::size_t i = 1; i < viewers.size(); ++i) {
        auto seen = read_until(*viewers[i], id, "flooded-42");
        ASSERT_TRUE(seen) << "reader " << i << " stopped";
        EXPECT_EQ(seen->z, kFloodBytes) << "reader " << i;
        EXPECT_EQ(viewers[i]->count(Kind::ClientNotice), 0u) << "reader " << i;
    }

    stalled.frames().pause_reading(false);
    if (shape.resubscribe) {
        stalled.send(cm::SubscribeOutput{id, before.front().last_seq});
        // Its resume point is long gone from the ring: it is told to resynchronise.
        auto resync = stalled.next<sm::ResyncRequired>({}, 60s);
        ASSERT_TRUE(resync) << "no resync_required for a resume point the ring no longer holds";
        EXPECT_EQ(resync->session_id, id);
    } else {
        // Reading again: the end of the flood comes, whole, or after a reset where the ring no
        // longer reached, and the client is told it fell behind.
        auto seen = read_until(stalled, id, "flooded-42");
        ASSERT_TRUE(seen) << "the client that stopped never got the end of the flood";
        EXPECT_TRUE(seen->z == kFloodBytes || seen->reset) << seen->z << " bytes, no reset";
        auto notice = stalled.next<sm::ClientNotice>({}, 60s);
        ASSERT_TRUE(notice) << "the client that stopped was not told it fell behind";
        EXPECT_EQ(notice->notice.code, wire::NoticeCode::OutputLagged);
    }
    // What the program prints from then on reaches every viewer.
    type_into(*owner, id, "echo after-$((5*5))\n");
    for (std::size_t i = 0; i < viewers.size(); ++i)
        EXPECT_TRUE(read_until(*viewers[i], id, "after-25")) << "viewer " << i << " got nothing of what followed";
    kill_session(*owner, id);
}

constexpr Shape kShapes[] = {
    {"owner_one_reads", true, 1, false},           {"owner_several_read", true, 3, false},
    {"owner_one_resubscribes", true, 1, true},     {"other_one_reads", false, 1, false},
    {"other_several_read", false, 3, false},       {"other_one_resubscribes", false, 1, true},
    {"other_several_resubscribe", false, 3, true},
};

INSTANTIATE_TEST_SUITE_P(Shapes, RemoteViewerLagE2e, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::test
