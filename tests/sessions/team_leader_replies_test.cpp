// A structured team leader's final answers become team messages: stored, then shown in its output
// as a status line; what is no answer (a failed result, a blank one, anything else, the daemon's
// own frames) is neither. The watch ends with the output, or at the first answer once its owner
// is gone.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/sessions/team_leader_replies.hpp"

namespace velk::sessions {
namespace {

namespace asio = boost::asio;

// Checks which chunks leader_answer takes as an answer, then drives watch_team_leader_replies over
// a real broadcast output on one io_context. The fixture holds the output, the owner and the two
// records, stored and shown, that the watch's callbacks fill. start() subscribes and spawns the
// watch, put() sends one chunk, and both run the loop until it is idle, so the expectations read a
// settled state. A test must call start() before put(), because the subscription is made there.
TEST(TeamLeaderReplies, TheAnswersAreWhatAResultSays) {
    struct Case {
        std::string chunk;
        std::optional<std::string> answer;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"type":"result","result":"done: 3 files"})", "done: 3 files"},
             {R"({"type":"velk_result","success":true,"summary":"merged"})", "merged"},
             {R"({"type":"velk_result","success":false,"summary":"merged"})", std::nullopt},
             {R"({"type":"velk_result","summary":"merged"})", std::nullopt},
             {R"({"type":"result","result":"  \u00a0 "})", std::nullopt},
             {R"({"type":"assistant","result":"thinking"})", std::nullopt},
             {R"({"type":"result","result":7})", std::nullopt},
             {"not json", std::nullopt},
         })
        EXPECT_EQ(leader_answer(c.chunk), c.answer) << c.chunk;
}

using Store = std::function<void(const Uuid& team_id, const wire::TeamChatMessage& message)>;

struct TeamLeaderWatch : ::testing::Test {
    asio::io_context io;
    // Optional so that a test can end the output: reset() destroys the sender, emplace() also puts
    // a new one in its place.
    std::optional<BroadcastSender<OutputChunk>> output{std::in_place, 64};
    // Only its lifetime matters, the number is not read. The watch must not keep it alive, or
    // owner.reset() would go unnoticed.
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    const Uuid session = Uuid::new_v4(), team = Uuid::new_v4();
    std::vector<wire::TeamChatMessage> stored;
    std::vector<std::string> shown;
    bool ended = false;
    std::uint64_t seq = 0;

    Store keep() {
        return [this](const Uuid& t, const wire::TeamChatMessage& m) {
            EXPECT_EQ(t, team);
            stored.push_back(m);
        };
    }
    void start(Store store) {
        TeamLeaderReplies replies{session, team, owner, std::move(store),
                                  [this](std::string line) { shown.push_back(std::move(line)); }};
        // The subscription is made while the arguments are evaluated, before the coroutine first
        // runs. The completion handler sets ended before it rethrows, and the exception then
        // leaves through poll() in settle() and fails the test.
        asio::co_spawn(io, watch_team_leader_replies(std::move(replies), output->subscribe(ReceiverRole::watcher)),
                       [this](std::exception_ptr e) {
                           ended = true;
                           if (e) std::rethrow_exception(e);
                       });
        settle();
    }
    void put(const std::string& text, bool control = false) {
        output->send(OutputChunk{++seq, std::make_shared<const std::string>(text), control});
        settle();
    }
    void settle() {
        // An io_context that ran out of work stays stopped, and poll() would then run nothing.
        // poll() does not block, so a watch waiting for output hands control back to the test.
        io.restart();
        while (io.poll() > 0) {
        }
    }
};

TEST_F(TeamLeaderWatch, EachAnswerIsStoredThenShownAndNothingElseIs) {
    start(keep());
    put(R"({"type":"assistant","message":"working"})");
    // A proper answer in its text, yet skipped because the chunk is marked as control.
    put(R"({"type":"result","result":"from the terminal"})", true);
    put(std::string(kStatusPrefix) + R"({"type":"result","result":"a status line"})");
    put(R"({"type":"result","result":"all done"})");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].payload, "all done");
    EXPECT_EQ(stored[0].from_session_id, session);
    EXPECT_EQ(stored[0].to_session_id, Uuid::nil());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].starts_with(kStatusPrefix)) << shown[0];
    EXPECT_NE(shown[0].find(team.to_string()), std::string::npos) << shown[0];
    EXPECT_NE(shown[0].find(stored[0].id.to_string()), std::string::npos) << shown[0];
    EXPECT_FALSE(ended);
}

TEST_F(TeamLeaderWatch, AnAnswerNoStoreKeepsIsShownAllTheSame) {
    // The first store is an empty function, which would throw if called; the second throws on each
    // message. Neither may end the watch or hold back the status line.
    for (Store store :
         {Store{}, Store{[](const Uuid&, const wire::TeamChatMessage&) { throw std::runtime_error("disk full"); }}}) {
        shown.clear();
        start(std::move(store));
        put(R"({"type":"result","result":"one"})");
        put(R"({"type":"result","result":"two"})");
        EXPECT_EQ(shown.size(), 2u);
        EXPECT_FALSE(ended);
        // Destroys the old sender, which ends this pass's watch, and gives the next pass a fresh
        // output to subscribe to.
        output.emplace(64);
        settle();
        ASSERT_TRUE(ended);
        ended = false;
    }
}

TEST_F(TeamLeaderWatch, TheWatchEndsWithTheOutputOrAtAnAnswerOnceItsOwnerIsGone) {
    start(keep());
    owner.reset();
    put(R"({"type":"assistant","message":"still working"})");
    EXPECT_FALSE(ended) << "only an answer looks for the owner";
    put(R"({"type":"result","result":"too late"})");
    EXPECT_TRUE(ended);
    EXPECT_TRUE(stored.empty());
    EXPECT_TRUE(shown.empty());

    // The output is still open here, so a second watch can subscribe to it. This one keeps its
    // owner and ends through the output alone.
    ended = false;
    owner = std::make_shared<int>(0);
    start(keep());
    output.reset();
    settle();
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace velk::sessions
