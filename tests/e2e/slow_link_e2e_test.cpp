// A viewer on a slow link (a trickle of 100 kB/s) beside one that keeps up, while the session
// floods: it is told it fell behind and shown the present, and what waits for it on the way is
// what its link carries in a moment, not megabytes that hold the present back; it gets the end of
// the flood. The one that keeps up gets every byte, untold of any lag.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "daemon/sessions/session_streams.hpp"
#include "e2e/session_e2e_fixture.hpp"
#include "support/throttled_proxy.hpp"

namespace velk::test {
namespace slow_link {

namespace sm = wire::server_message;
using namespace std::chrono_literals;

constexpr std::size_t kFlood = 30u << 20;
constexpr std::size_t kLinkRate = 100'000;

// What a viewer got of a session's output until `marker`: its bytes, its Z, a reset among them.
struct Got {
    std::size_t bytes = 0;
    std::size_t z = 0;
    bool reset = false;
    bool marker = false;
};

Got read_until(TypedClient& c, const Uuid& id, const std::string& marker) {
    Got got;
    std::string tail;
    while (!got.marker) {
        auto f = c.frames().next([](const WsFrame& f) { return f.binary; }, 60s);
        if (!f) break;
        auto out = parse_output_frame(*f);
        if (!out || out->session_id != id.to_string()) continue;
        got.bytes += out->bytes.size();
        got.z += static_cast<std::size_t>(std::count(out->bytes.begin(), out->bytes.end(), 'Z'));
        got.reset = got.reset || out->bytes.find(sessions::kTerminalResetPrefix) != std::string::npos;
        tail += out->bytes;
        got.marker = tail.find(marker) != std::string::npos;
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    return got;
}

class SlowLinkE2e : public SessionDaemonTest {};

TEST_F(SlowLinkE2e, AViewerOnASlowLinkIsShownThePresentAndNothingHoldsItBack) {
    auto fast = connect_typed("fast");
    const Uuid id = new_shell(*fast, "slow-link");
    claim(*fast, id);
    subscribe(*fast, id, std::nullopt);
    ThrottledProxy link(daemon_->port(), kLinkRate);
    TypedClient slow(link.port(), kTestToken, "on a slow link");
    ASSERT_TRUE(slow.next<sm::SessionList>({}, 60s));
    subscribe(slow, id, std::nullopt);

    type(*fast, id,
         "head -c " + std::to_string(kFlood) + " /dev/zero | tr '\\000' '\\132'; echo; echo flooded-$((6*7))\n");
    const Got kept_up = read_until(*fast, id, "flooded-42");
    ASSERT_TRUE(kept_up.marker) << "the viewer that keeps up stopped";
    EXPECT_EQ(kept_up.z, kFlood);
    EXPECT_EQ(fast->count(wire::ServerMessage::Kind::ClientNotice), 0u);

    const Got behind = read_until(slow, id, "flooded-42");
    ASSERT_TRUE(behind.marker) << "the viewer on the slow link never got the end of the flood";
    EXPECT_TRUE(behind.reset) << "no terminal reset before the present";
    // Well past what the link carries in a moment, and far below the megabytes that used to wait
    // in the socket ahead of the present.
    EXPECT_LT(behind.bytes, 2u << 20) << "what waited for the slow link held the present back";
    auto notice = slow.next<sm::ClientNotice>({}, 60s);
    ASSERT_TRUE(notice) << "the viewer on the slow link was not told it fell behind";
    EXPECT_EQ(notice->notice.code, wire::NoticeCode::OutputLagged);
    kill(*fast, id);
}

}  // namespace slow_link
}  // namespace velk::test
