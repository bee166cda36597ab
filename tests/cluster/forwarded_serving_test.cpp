// Peers' requests served here, over the real link table, gates and kept answers, with a host and
// sends the test plays: the host's replies, or the end of the request's budget, go back as the
// answer; a request the link had no place for is told so in an error rather than served; a
// change's answer is offered again until a link of its asker takes it, a read's only on the link
// it came on; an answer written on a link that ended goes again on the peer's next one; and a host
// that fails answers with its failure at once.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/node/forwarded_serving.hpp"
#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/parts/host_lane.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/task_scope.hpp"
#include "support/run_awaitable.hpp"
#include "util/error.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
namespace pm = wire::peer_message;
using namespace std::chrono_literals;
using parts_test::id_of;
using parts_test::make_link;

constexpr std::string_view kRead = R"({"type":"list_projects"})";
constexpr std::string_view kChange = R"({"type":"kill_session","session_id":"00000000-0000-4000-8000-000000000009"})";

struct Answered {
    Uuid peer;
    pm::ForwardedResponse response;
    std::shared_ptr<FrameReceipt> receipt;
};

// `Budget`: how long a request may be served, in seconds.
template <int Budget>
struct ServingFixture : ::testing::Test {
    asio::io_context io;
    const Uuid self = id_of(1), peer = id_of(2);
    std::atomic<bool> stopped{false};
    RelayedOutput relay{self};
    WaitingRequests waiting;
    LinkTable table{self, stopped, relay, waiting};
    TaskScope tasks;
    std::vector<Answered> answers;
    int attempts = 0;
    std::vector<std::string> served;
    // The host's replies to a request; none: it is still at work when the request's budget ends.
    std::optional<std::string> replies = "[]";
    // What the host fails with, if it does.
    std::optional<std::string> host_error;
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    ForwardedServing serving{
        ForwardedServing::Parts{self, table, tasks, stopped, io.get_executor(), std::chrono::seconds(Budget), nullptr},
        ForwardedServing::Hooks{
            [this] { return std::shared_ptr<const void>(alive); },
            [this](Uuid to, wire::PeerMessage message, std::shared_ptr<FrameReceipt> receipt) -> asio::awaitable<void> {
                ++attempts;
                if (!table.is_linked(to)) throw PeerNotConnected(to);
                answers.push_back({to, *message.get_if<pm::ForwardedResponse>(), std::move(receipt)});
                co_return;
            },
            [](std::string) -> asio::awaitable<std::optional<NodeHost::AnswerBytes>> {
                co_return NodeHost::AnswerBytes{1024, false};
            },
            [this](Uuid, std::string payload) -> asio::awaitable<std::string> {
                served.push_back(payload);
                if (host_error) throw Error(*host_error);
                if (!replies) {
                    asio::steady_timer busy(co_await asio::this_coro::executor, 60s);
                    co_await busy.async_wait(asio::use_awaitable);
                }
                co_return replies.value_or("[]");
            }}};

    std::shared_ptr<NodeLink> link_of(std::uint64_t id) {
        auto link = make_link(io, peer, id);
        serving.equip(link);
        EXPECT_TRUE(table.add(link).registered);
        return link;
    }
    // Served as the node serves what a link reads; `refused`: as one the link had no place for.
    void serve(const std::shared_ptr<NodeLink>& link, std::string_view payload, bool refused = false) {
        pm::ForwardedRequest request{Uuid::new_v4(), std::string(payload), 4};
        if (refused)
            tasks.spawn(io.get_executor(), serving.serve(link, std::move(request), nullptr, std::nullopt, true));
        else
            serving.spawn(link, std::move(request), nullptr);
    }
    void TearDown() override {
        stopped = true;
        tasks.close();
        EXPECT_TRUE(run_until([&] { return tasks.running() == 0; }));
    }
    bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        return test::run_until(io, done, limit, 10ms);
    }
};

using ForwardedServingTest = ServingFixture<1>;
// A budget no test outlasts: an answer that comes was not the budget's end.
using LongBudgetServingTest = ServingFixture<3600>;

TEST_F(ForwardedServingTest, TheHostsRepliesOrItsBudgetsEndGoBackAndARequestWithNoPlaceIsRefused) {
    struct ServeCase {
        const char* what;
        std::optional<std::string> replies;
        bool refused;
        bool reaches_host;
        std::string answer_has;
    };
    const std::vector<ServeCase> cases{
        {"served", R"([{"type":"projects","projects":[]}])", false, true, R"("type":"projects")"},
        {"past its budget", std::nullopt, false, true, "forwarded request timed out after 1s"},
        {"no place on its link", "[]", true, false, "no room for the answer"},
    };
    auto link = link_of(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answers.clear();
        served.clear();
        replies = c.replies;
        serve(link, kRead, c.refused);
        ASSERT_TRUE(run_until([&] { return !answers.empty(); }));
        EXPECT_EQ(served.size(), c.reaches_host ? 1u : 0u);
        EXPECT_EQ(answers[0].peer, peer);
        EXPECT_NE(answers[0].response.payload.find(c.answer_has), std::string::npos) << answers[0].response.payload;
        answers[0].receipt->settle(FrameFate::written);
        ASSERT_TRUE(run_until([&] { return tasks.running() == 0; }));
    }
}

TEST_F(ForwardedServingTest, AChangesAnswerWaitsForItsAskersNextLinkAReadsDoesNot) {
    struct OfferCase {
        const char* what;
        std::string_view payload;
        bool offered_again;
    };
    for (const auto& c : {OfferCase{"a change", kChange, true}, OfferCase{"a read", kRead, false}}) {
        SCOPED_TRACE(c.what);
        answers.clear();
        attempts = 0;
        // The asker's link is gone by the time the answer is ready.
        auto gone = make_link(io, peer, 10);
        serving.equip(gone);
        serve(gone, c.payload);
        ASSERT_TRUE(run_until([&] { return attempts >= 1; }));
        if (!c.offered_again) {
            ASSERT_TRUE(run_until([&] { return tasks.running() == 0; }));
            EXPECT_EQ(attempts, 1);
            EXPECT_TRUE(answers.empty());
            continue;
        }
        link_of(11);
        ASSERT_TRUE(run_until([&] { return !answers.empty(); }));
        EXPECT_GE(attempts, 2);
        answers[0].receipt->settle(FrameFate::written);
        ASSERT_TRUE(run_until([&] { return tasks.running() == 0; }));
        table.forget(peer);
    }
}

TEST_F(ForwardedServingTest, AnAnswerWrittenOnALinkThatEndedGoesAgainOnThePeersNext) {
    auto first = link_of(1);
    serve(first, kChange);
    ASSERT_TRUE(run_until([&] { return answers.size() == 1; }));
    const auto id = answers[0].response.request_id;
    answers[0].receipt->settle(FrameFate::written);
    ASSERT_TRUE(run_until([&] { return tasks.running() == 0; }));

    table.forget(peer);
    link_of(2);
    serving.offer_again(*first);
    ASSERT_TRUE(run_until([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers[1].response.request_id, id);
    answers[1].receipt->settle(FrameFate::written);
    ASSERT_TRUE(run_until([&] { return tasks.running() == 0; }));
    // Offered again once: the link that took it keeps it from here on.
    serving.offer_again(*first);
    io.restart();
    io.run_for(50ms);
    EXPECT_EQ(answers.size(), 2u);
}

// A request read after this node's silence on its link may have been given up by its asker, who
// then closes the link: it is served only once the link still stands a beat of the far end's
// later.
TEST_F(ForwardedServingTest, ARequestReadAfterThisNodesSilenceIsServedOnlyIfItsLinkStands) {
    struct SilenceCase {
        const char* what;
        bool link_ends;
        bool served;
    };
    for (const auto& c : {SilenceCase{"its link stands", false, true}, SilenceCase{"its link ends", true, false}}) {
        SCOPED_TRACE(c.what);
        served.clear();
        answers.clear();
        auto link = link_of(c.link_ends ? 21 : 20);
        parts_test::socket_of(*link).far_period = std::chrono::seconds(0);
        link->host_lane = std::make_shared<HostLane>(io.get_executor(), io.get_executor(), 8, "peer", alive, tasks);
        serving.serve_unless_given_up(link, pm::ForwardedRequest{Uuid::new_v4(), std::string(kChange), 4});
        if (c.link_ends) link->left = true;
        if (c.served) {
            ASSERT_TRUE(run_until([&] { return answers.size() == 1; }));
            answers[0].receipt->settle(FrameFate::written);
        }
        ASSERT_TRUE(run_until([&] { return tasks.running() == 0; }));
        EXPECT_EQ(served.size(), c.served ? 1u : 0u);
        table.forget(peer);
    }
}

// The asker hears what went wrong when it went wrong, not the budget's end once it is spent.
TEST_F(LongBudgetServingTest, AHostThatFailsIsAnsweredWithItsFailureAtOnce) {
    struct FailCase {
        const char* what;
        std::string_view payload;
    };
    auto link = link_of(1);
    for (const auto& c : {FailCase{"a read", kRead}, FailCase{"a change", kChange}}) {
        SCOPED_TRACE(c.what);
        answers.clear();
        host_error = "session store unavailable";
        serve(link, c.payload);
        ASSERT_TRUE(run_until([&] { return !answers.empty(); }));
        const auto& payload = answers[0].response.payload;
        EXPECT_NE(payload.find(R"("type":"error","message":"session store unavailable")"), std::string::npos)
            << payload;
        EXPECT_EQ(payload.find("timed out"), std::string::npos) << payload;
        answers[0].receipt->settle(FrameFate::written);
        ASSERT_TRUE(run_until([&] { return tasks.running() == 0; }));
    }
}

}  // namespace
}  // namespace velk::cluster
