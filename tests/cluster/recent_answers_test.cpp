// The answers a link carried lately, offered again when it ends: by link, oldest first, once,
// within the window's time and room.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/parts/recent_answers.hpp"

namespace velk::cluster {
namespace {

using namespace std::chrono_literals;
using parts_test::id_of;
using Answer = wire::peer_message::ForwardedResponse;

std::vector<Uuid> ids(const std::vector<Answer>& answers) {
    std::vector<Uuid> out;
    for (const auto& a : answers) out.push_back(a.request_id);
    return out;
}

TEST(RecentAnswers, ALinksAnswersComeBackOnceOldestFirstAndOnlyItsOwn) {
    RecentAnswers recent(1h, 1024);
    recent.written(1, {id_of(1), "a"});
    recent.written(2, {id_of(2), "b"});
    recent.written(1, {id_of(3), "c"});
    EXPECT_EQ(ids(recent.ended(1)), (std::vector<Uuid>{id_of(1), id_of(3)}));
    EXPECT_TRUE(recent.ended(1).empty()) << "offered again a second time";
    EXPECT_EQ(ids(recent.ended(2)), std::vector<Uuid>{id_of(2)});
    EXPECT_TRUE(recent.ended(7).empty());
}

TEST(RecentAnswers, TheOldestGiveWayToTheRoomAndTheTime) {
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;  // payload bytes of the answers written, in order
        std::vector<int> kept;           // the ones offered when the link ends
    };
    const std::vector<Case> cases{
        {"all within the room", {4, 4, 2}, {0, 1, 2}},
        {"one over drops the oldest", {4, 4, 4}, {1, 2}},
        {"a big one drops all before it", {2, 2, 10}, {2}},
        {"one larger than the room is not kept", {2, 11}, {}},
    };
    for (const auto& c : cases) {
        RecentAnswers recent(1h, 10);
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
            recent.written(1, {id_of(static_cast<int>(i)), std::string(c.sizes[i], 'x')});
        std::vector<Uuid> want;
        for (int i : c.kept) want.push_back(id_of(i));
        EXPECT_EQ(ids(recent.ended(1)), want) << c.what;
    }

    RecentAnswers brief(1ms, 1024);
    brief.written(1, {id_of(1), "a"});
    const auto written = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - written < 2ms) {
    }
    EXPECT_TRUE(brief.ended(1).empty()) << "kept past its time";
}

}  // namespace
}  // namespace velk::cluster
