// Requests forwarded to a peer, over the real waiting requests, link table and link sender, with
// sends the test keeps and answers it gives: the answer of the request that went out reaches its
// asker; one its link dropped unsent goes out again on the peer's next link, as itself; one never
// answered times out with its seconds, and one that could not go is failed with why, leaving
// nothing waiting; what went out on a link that ended fails once its peer is back, unless
// answered in the grace.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/node/forwarded_asks.hpp"
#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/parts/link_sender.hpp"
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
using OnLinkEnd = ClusterNode::OnLinkEnd;

struct AskSent {
    Uuid peer;
    pm::ForwardedRequest request;
    std::shared_ptr<FrameReceipt> receipt;
};

// What an ask came to: its answer, or the text of what it threw.
struct Outcome {
    std::optional<std::string> answer;
    std::optional<std::string> error;
};

struct ForwardedAsksTest : ::testing::Test {
    asio::io_context io;
    const Uuid self = id_of(1), peer = id_of(2);
    std::atomic<bool> stopped{false};
    RelayedOutput relay{self};
    WaitingRequests waiting;
    LinkTable table{self, stopped, relay, waiting};
    LinkSender sender{LinkSender::Hooks{[](const Uuid&) {}, [] { return 0ms; },
                                        [](const std::shared_ptr<NodeLink>&, asio::awaitable<void>) {}}};
    TaskScope tasks;
    std::vector<AskSent> sent;
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    ForwardedAsks asks{
        4, ForwardedAsks::Parts{waiting, table, sender, tasks, stopped, io.get_executor()},
        ForwardedAsks::Hooks{
            [this] { return std::shared_ptr<const void>(alive); },
            [this](Uuid to, wire::PeerMessage message, std::shared_ptr<FrameReceipt> receipt) -> asio::awaitable<void> {
                if (!table.is_linked(to)) throw PeerNotConnected(to);
                sent.push_back({to, *message.get_if<pm::ForwardedRequest>(), std::move(receipt)});
                co_return;
            }}};

    void TearDown() override {
        stopped = true;
        tasks.close();
        EXPECT_TRUE(run_until([&] { return tasks.running() == 0; }));
    }
    bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        return test::run_until(io, done, limit, 10ms);
    }
    std::shared_ptr<Outcome> ask(std::chrono::milliseconds timeout = 30s, OnLinkEnd on_end = OnLinkEnd::wait) {
        auto out = std::make_shared<Outcome>();
        asio::co_spawn(io, asks.ask(peer, R"({"type":"list_sessions"})", timeout, on_end),
                       [out](std::exception_ptr e, std::string answer) {
                           if (!e) {
                               out->answer = std::move(answer);
                               return;
                           }
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               out->error = ex.what();
                           }
                       });
        return out;
    }
    static bool over(const Outcome& o) { return o.answer || o.error; }
    void answer(const Uuid& request_id, std::string text) {
        auto waiter = waiting.answered(peer, request_id);
        ASSERT_NE(waiter, nullptr);
        waiter->channel->try_send(boost::system::error_code{}, std::move(text));
    }
};

TEST_F(ForwardedAsksTest, TheAnswerOfTheRequestThatWentOutReachesItsAsker) {
    ASSERT_TRUE(table.add(make_link(io, peer, 1)).registered);
    auto out = ask();
    ASSERT_TRUE(run_until([&] { return !sent.empty(); }));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].peer, peer);
    EXPECT_EQ(sent[0].request.payload, R"({"type":"list_sessions"})");
    EXPECT_EQ(sent[0].request.hops, 4);
    answer(sent[0].request.request_id, R"([{"type":"sessions","sessions":[]}])");
    ASSERT_TRUE(run_until([&] { return over(*out); }));
    EXPECT_EQ(out->answer, R"([{"type":"sessions","sessions":[]}])");
    // Answered, it waits no more: a second answer finds nobody.
    EXPECT_EQ(waiting.answered(peer, sent[0].request.request_id), nullptr);
}

TEST_F(ForwardedAsksTest, OneItsLinkDroppedUnsentGoesOutAgainOnThePeersNextLink) {
    ASSERT_TRUE(table.add(make_link(io, peer, 1)).registered);
    auto out = ask();
    ASSERT_TRUE(run_until([&] { return sent.size() == 1; }));
    const auto id = sent[0].request.request_id;
    // Dropped unwritten: it never reached the peer.
    sent[0].receipt->settle(FrameFate::dropped);
    io.restart();
    io.run_for(200ms);
    // Not on the link that dropped it.
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_FALSE(over(*out));
    table.forget(peer);
    ASSERT_TRUE(table.add(make_link(io, peer, 2)).registered);
    ASSERT_TRUE(run_until([&] { return sent.size() == 2; }));
    EXPECT_EQ(sent[1].request.request_id, id);
    // One that was written is not sent again when its fate is told.
    sent[1].receipt->handed();
    sent[1].receipt.reset();
    answer(id, "[]");
    ASSERT_TRUE(run_until([&] { return over(*out); }));
    EXPECT_EQ(out->answer, "[]");
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(ForwardedAsksTest, OneThatCannotGoOrIsNeverAnsweredFailsWithWhyAndLeavesNothingWaiting) {
    struct AskCase {
        const char* what;
        bool linked;
        std::string error;
    };
    const std::vector<AskCase> cases{
        {"the peer is not linked", false, "peer not connected: " + id_of(2).to_string()},
        {"no answer within its time", true, "forwarded request to peer timed out after 1s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        table.forget(peer);
        if (c.linked) ASSERT_TRUE(table.add(make_link(io, peer, 3)).registered);
        sent.clear();
        auto out = ask(1s);
        ASSERT_TRUE(run_until([&] { return over(*out); }));
        EXPECT_EQ(out->error, c.error);
        EXPECT_EQ(sent.size(), c.linked ? 1u : 0u);
        EXPECT_TRUE(waiting.take_all().empty());
    }
}

TEST_F(ForwardedAsksTest, WhatWentOutOnALinkThatEndedFailsOnceThePeerIsBackUnlessAnsweredInTheGrace) {
    auto first = make_link(io, peer, 1);
    ASSERT_TRUE(table.add(first).registered);
    auto unanswered = ask();
    auto answered = ask();
    ASSERT_TRUE(run_until([&] { return sent.size() == 2; }));
    // The link ends; what went out on it waits for the grace.
    LinkTable::Bounced bounced, failed;
    ASSERT_TRUE(table.closed(first, bounced).registered);
    EXPECT_FALSE(table.departed(*first, failed).back);
    ASSERT_EQ(bounced.size() + failed.size(), 2u);
    if (!bounced.empty()) asks.after_grace(std::move(bounced));
    if (!failed.empty()) asks.after_grace(std::move(failed));
    // Not linked again: nothing fails for the lack of answers that cannot come.
    io.restart();
    io.run_for(300ms);
    EXPECT_FALSE(over(*unanswered));
    EXPECT_FALSE(over(*answered));
    ASSERT_TRUE(table.add(make_link(io, peer, 2)).registered);
    answer(sent[1].request.request_id, "[]");
    ASSERT_TRUE(run_until([&] { return over(*unanswered) && over(*answered); }));
    EXPECT_EQ(answered->answer, "[]");
    EXPECT_EQ(unanswered->error, "peer disconnected before responding");
}

}  // namespace
}  // namespace velk::cluster
