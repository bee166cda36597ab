// The end of a session reaches whoever watches it, on the node that runs it and on the others:
// a viewer gets the output to its last line and then session_killed, or, when it is too far
// behind for that, is told it fell behind and shown the last screen before session_killed. The
// session may end by itself or be killed, with many megabytes still on their way to a viewer that
// paused, or with a line or two.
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
namespace session_end {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// B runs the sessions; A and C are the other members.
constexpr int kA = 0;
constexpr int kB = 1;
constexpr int kC = 2;
constexpr int kNodes[] = {kB, kA, kC};

struct Shape {
    const char* name;
    // What the session's shell runs once its viewers are watching; it prints END-42 last.
    const char* program;
    bool paused;                 // the viewers stop reading until the session has ended on its node
    bool killed;                 // the session is killed once it has printed its last line, else it exits
    bool asleep;                 // and then stay away longer than a viewer may be behind (a laptop asleep)
    bool killed_from_a = false;  // by the viewer on A, through A, rather than by the owner's client
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

// What a viewer got of a session until it was told the session ended.
struct Ending {
    bool last_line = false;  // END-42
    bool lagged = false;     // an output_lagged notice for the session
    bool reset = false;      // a terminal reset (the last screen shown afresh)
    bool killed = false;     // session_killed
    std::size_t z = 0;
};

std::ostream& operator<<(std::ostream& os, const Ending& e) {
    return os << "last line " << e.last_line << ", lagged " << e.lagged << ", reset " << e.reset << ", killed "
              << e.killed << ", " << e.z << " Z";
}

// Reads `c`'s frames in order until session_killed for `id` (or a minute without a frame).
Ending follow_to_end(TypedClient& c, const Uuid& id) {
    Ending seen;
    std::string tail;
    while (!seen.killed) {
        auto f = c.frames().next([](const WsFrame&) { return true; }, 60s);
        if (!f) break;
        if (f->binary) {
            auto out = parse_output_frame(*f);
            if (!out || out->session_id != id.to_string()) continue;
            seen.z += static_cast<std::size_t>(std::count(out->bytes.begin(), out->bytes.end(), 'Z'));
            seen.reset = seen.reset || out->bytes.find(sessions::kTerminalResetPrefix) != std::string::npos;
            tail += out->bytes;
            seen.last_line = seen.last_line || tail.find("END-42") != std::string::npos;
            if (tail.size() > 64) tail.erase(0, tail.size() - 64);
            continue;
        }
        auto m = decode_strictly(f->data);
        if (!m) continue;
        if (const auto* n = m->get_if<sm::ClientNotice>())
            seen.lagged =
                seen.lagged || (n->notice.code == wire::NoticeCode::OutputLagged && n->notice.session_id == id);
        if (const auto* k = m->get_if<sm::SessionKilled>()) seen.killed = k->session_id == id;
    }
    return seen;
}

// What `c` gets of session `id` after its end, up to the answer to a request sent now: nothing.
std::size_t after_the_end(TypedClient& c, const Uuid& id) {
    std::size_t more = 0;
    c.send(kListSessions);
    while (auto f = c.frames().next([](const WsFrame&) { return true; }, 60s)) {
        if (f->binary) {
            auto out = parse_output_frame(*f);
            more += out && out->session_id == id.to_string();
            continue;
        }
        auto m = decode_strictly(f->data);
        if (!m || m->get_if<sm::SessionList>()) break;
        if (const auto* k = m->get_if<sm::SessionKilled>()) more += k->session_id == id;
    }
    return more;
}

// Reads `c`'s output of `id` until it holds `marker`.
bool read_output_until(TypedClient& c, const Uuid& id, const std::string& marker) {
    std::string tail;
    while (tail.find(marker) == std::string::npos) {
        auto f = c.frames().next([](const WsFrame& f) { return f.binary; }, 60s);
        if (!f) return false;
        auto out = parse_output_frame(*f);
        if (!out || out->session_id != id.to_string()) continue;
        tail += out->bytes;
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    return true;
}

class SessionEndE2e : public SharedClusterTest<SessionEndE2e>, public ::testing::WithParamInterface<Shape> {
protected:
    static void SetUpTestSuite() {
        auto o = shared_options();
        o.nodes = 3;
        start_shared(o);
    }
};

TEST_P(SessionEndE2e, EveryViewerGetsTheEndOrIsToldItFellBehindBeforeTheSessionKilled) {
    const Shape& shape = GetParam();
    auto owner = connect_typed(kB, "owner");
    const Uuid id = new_shell(*owner, node(kB).dir->path(), std::string("end-") + shape.name);
    ASSERT_FALSE(id.is_nil());
    ASSERT_TRUE(claim(*owner, id));
    ASSERT_TRUE(subscribe(*owner, id));
    ASSERT_TRUE(
        wait_until([&] { return session_listed(*cluster_, kA, id) && session_listed(*cluster_, kC, id); }, 30s));
    // One viewer on each node, with a small receive buffer: the daemon sees it stop at once.
    std::vector<std::unique_ptr<TypedClient>> viewers;
    for (int at : kNodes) {
        const auto& there = *node(at).process;
        viewers.push_back(std::make_unique<TypedClient>(there.port(), kTestToken, "viewer " + std::to_string(at), 4096,
                                                        there.host()));
        ASSERT_TRUE(subscribe(*viewers.back(), id));
    }
    type_into(*owner, id, "echo warm-$((6*7))\n");
    ASSERT_TRUE(read_output_until(*owner, id, "warm-42"));
    for (auto& v : viewers) ASSERT_TRUE(read_output_until(*v, id, "warm-42"));

    if (shape.paused)
        for (auto& v : viewers) v->frames().pause_reading(true);
    type_into(*owner, id, shape.program);
    ASSERT_TRUE(read_output_until(*owner, id, "END-42")) << "the owner's own client never got the last line";
    if (shape.killed && shape.killed_from_a) {
        kill_session(*viewers[1], id);
    } else if (shape.killed) {
        kill_session(*owner, id);
        ASSERT_TRUE(owner->next<sm::SessionKilled>({}, 60s));
    }
    // The viewers read again once the session has gone from its node.
    ASSERT_TRUE(wait_until(
        [&] {
            auto list = ask_node<sm::SessionList>(*cluster_, kB, kListSessions);
            return list && std::none_of(list->sessions.begin(), list->sessions.end(),
                                        [&](const wire::SessionInfo& s) { return s.id == id; });
        },
        60s));
    if (shape.asleep) {
        const auto ended = Clock::now();
        ASSERT_TRUE(wait_until([&] { return Clock::now() - ended > sessions::kViewerStaleAfter + 1s; }, 60s));
    }
    for (auto& v : viewers) v->frames().pause_reading(false);
    for (std::size_t i = 0; i < viewers.size(); ++i) {
        SCOPED_TRACE("the viewer on node " + std::to_string(kNodes[i]));
        const Ending seen = follow_to_end(*viewers[i], id);
        EXPECT_TRUE(seen.killed) << seen;
        EXPECT_TRUE(seen.last_line || (seen.lagged && seen.reset)) << seen;
        // Long behind, it is shown the last screen, whose last line is the program's.
        if (shape.asleep) EXPECT_TRUE(seen.last_line && seen.lagged && seen.reset) << seen;
        EXPECT_EQ(after_the_end(*viewers[i], id), 0u) << "the end was told twice, or output came after it";
    }
}

constexpr const char* kExitsBehind = "head -c 20000000 /dev/zero | tr '\\000' '\\132'; echo; echo END-$((6*7)); exit\n";
constexpr const char* kKilledBehind =
    "head -c 20000000 /dev/zero | tr '\\000' '\\132'; echo; echo END-$((6*7)); exec sleep 600\n";
constexpr Shape kShapes[] = {
    {"exits_20mb_behind", kExitsBehind, true, false, false},
    {"killed_20mb_behind", kKilledBehind, true, true, false},
    {"exits_20mb_behind_asleep", kExitsBehind, true, false, true},
    {"killed_20mb_behind_asleep", kKilledBehind, true, true, true},
    {"exits_with_a_line", "echo END-$((6*7)); exit\n", false, false, false},
    {"killed_after_a_line", "echo END-$((6*7)); exec sleep 600\n", false, true, false},
    // The viewer that kills it is answered, and told of the end once.
    {"killed_from_another_node", "echo END-$((6*7)); exec sleep 600\n", false, true, false, true},
};

INSTANTIATE_TEST_SUITE_P(Shapes, SessionEndE2e, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

}  // namespace session_end
}  // namespace velk::test
