// The dispatch frame: adoption gate, the requests it answers itself, delivery of replies.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/rpc/dispatch_delivery.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/sessions/session_channels.hpp"
#include "rpc/dispatch_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/no_needs.hpp"

namespace velk::test {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

// A request that passes the gate may still be answered with some other error, so only this exact
// sentence counts as the gate's refusal.
constexpr std::string_view kAdoptionRefusal = "adoption mode: this operation is not permitted";

// Each request runs on a harness of its own with adoption_mode set, and must be answered with
// exactly one message whether it passes or not. The passing rows only have to avoid the refusal
// sentence: their handlers may still fail for their own reasons.
TEST(DispatchFrame, AdoptionModeLetsOnlyAuthAndClusterSetUpThrough) {
    struct Case {
        wire::ClientMessage message;
        bool passes;
    };
    std::vector<Case> cases;
    cases.push_back({wire::ClientMessage(cm::Auth{}), true});
    cases.push_back({wire::ClientMessage(K::ClusterStatus), true});
    cases.push_back({wire::ClientMessage(K::GetClusterConfig), true});
    cases.push_back({wire::ClientMessage(cm::InitCluster{}), true});
    cases.push_back({wire::ClientMessage(K::DiscoverNodes), true});
    cases.push_back({wire::ClientMessage(K::ListProjects), false});
    cases.push_back({wire::ClientMessage(cm::NewSession{}), false});
    // Refused like the rest, although outside adoption mode the frame acknowledges a keepalive
    // itself: the gate comes before the frame's own answers.
    cases.push_back({wire::ClientMessage(K::Keepalive), false});
    cases.push_back({wire::ClientMessage(cm::ListNotes{}), false});
    cases.push_back({wire::ClientMessage(cm::GetDaemonLog{}), false});
    cases.push_back({wire::ClientMessage(K::ListConnectedClients), false});
    cases.push_back({wire::ClientMessage(cm::FsList{}), false});
    // Outside adoption mode an unknown request gets no reply at all; here it gets the refusal, so
    // the gate also comes before that silent drop.
    cases.push_back({wire::ClientMessage(K::Unknown), false});
    for (auto& c : cases) {
        DispatchHarness h;
        h.ctx.adoption_mode = true;
        const std::string name(c.message.kind_name());
        auto sent = h.run(c.message);
        ASSERT_EQ(sent.size(), 1u) << name;
        // error_text gives the kind in angle brackets for a reply that is no error, so a passing
        // request that succeeds also differs from the refusal.
        if (c.passes)
            EXPECT_NE(error_text(sent[0]), kAdoptionRefusal) << name;
        else
            EXPECT_EQ(error_text(sent[0]), kAdoptionRefusal) << name;
    }
}

TEST(DispatchFrame, RequestsTheFrameAnswersItself) {
    DispatchHarness h;
    // The token is never the point: a harness connection counts as past authentication, so a
    // second auth gets this fixed answer whatever it carries.
    auto auth = h.run(wire::ClientMessage(cm::Auth{.token = "whatever"}));
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(error_text(auth[0]), "already authenticated");

    auto ack = h.run(wire::ClientMessage(K::Keepalive));
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].kind(), wire::ServerMessage::Kind::KeepaliveAck);

    auto step = h.run(wire::ClientMessage(cm::TaskMoveStep{}));
    ASSERT_EQ(step.size(), 1u);
    EXPECT_EQ(error_text(step[0]), "task move steps are internal daemon requests");

    // A newer client's request and a lane request that strayed here get no answer at all.
    EXPECT_TRUE(h.run(wire::ClientMessage(K::Unknown)).empty());
    EXPECT_TRUE(h.run(wire::ClientMessage(cm::Attach{})).empty());
    EXPECT_TRUE(h.run(wire::ClientMessage(cm::KillSession{})).empty());
}

// The handler table stays as the harness built it, without handlers for these kinds. The first two
// expectations build the sentence from client_message_name, while the AdoptSession one spells it
// out and so pins the exact text as well.
TEST(DispatchFrame, UnwiredRequestsGetOneSentenceNamingThem) {
    DispatchHarness h;
    for (auto kind : {K::ListProjects, K::ListSessions}) {
        auto sent = h.run(wire::ClientMessage(kind));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(error_text(sent[0]),
                  std::string(wire::client_message_name(kind)) + " is not available on this daemon");
    }
    auto adopt = h.run(wire::ClientMessage(cm::AdoptSession{}));
    ASSERT_EQ(adopt.size(), 1u);
    EXPECT_EQ(error_text(adopt[0]), "AdoptSession is not available on this daemon");
}

TEST(DispatchFrame, AFailedSendIsTheResultOfTheCall) {
    DispatchHarness h;
    h.outbound.receiver.close();  // the connection's writer has ended
    try {
        // A keepalive is used because the frame answers it itself, so the failed send is the only
        // thing that can throw here. The exception reaches the test through the future that
        // dispatch waits on.
        h.dispatch(wire::ClientMessage(K::Keepalive));
        // FAIL records the failure and returns from the test; it throws nothing, so the catch
        // below can't swallow it.
        FAIL() << "the call should fail";
    } catch (const Error& e) {
        EXPECT_NE(e.message().find("ws writer task closed"), std::string::npos) << e.message();
    }
    // Nothing to send is no failure.
    EXPECT_NO_THROW(h.dispatch(wire::ClientMessage(K::Unknown)));
}

// Handlers throw; the table turns the failure into the client's one Error with the outermost
// message, whether the handler failed before or after its first suspension.
TEST(DispatchFrame, AHandlerFailureIsOneErrorWithItsOutermostMessage) {
    using Handler = rpc::KindHandler<K::ListProjects, NoNeeds>;
    struct Case {
        const char* name;
        Handler handler;
        std::string expected;
    };
    // The inner lambda is itself the coroutine, so it reads `failure` through its closure after
    // the suspension. The stored handler therefore has to outlive the call it serves.
    auto throw_after_suspending = [](std::exception_ptr failure) -> Handler {
        return [failure](NoNeeds, rpc::Request) -> rpc::Answering<K::ListProjects> {
            // Posting gives control back to the io_context, so the exception comes from a resumed
            // coroutine and not from the handler's first stretch.
            co_await boost::asio::post(boost::asio::use_awaitable);
            std::rethrow_exception(failure);
        };
    };
    // The client must see "failed to save the task" alone: the reply is compared whole, so a "disk
    // full" appended from the inner error would fail the case.
    const auto chained =
        std::make_exception_ptr(Error::with_context("failed to save the task", std::runtime_error("disk full")));
    std::vector<Case> cases;
    cases.push_back({"context chain", throw_after_suspending(chained), "failed to save the task"});
    cases.push_back(
        {"standard exception", throw_after_suspending(std::make_exception_ptr(std::runtime_error("bad"))), "bad"});
    // With no co_await or co_return in its body this lambda is a plain function: it throws while
    // being called, before there is an awaitable to await.
    cases.push_back({"thrown before any coroutine",
                     [](NoNeeds, rpc::Request) -> rpc::Answering<K::ListProjects> { throw Error("refused at once"); },
                     "refused at once"});
    for (auto& c : cases) {
        DispatchHarness h;
        auto table = std::make_shared<rpc::HandlerTable>();
        // This table replaces the harness's own and holds a single handler, so ListProjects now
        // reaches the case's handler where it would otherwise be answered as not available.
        table->of(no_needs()).add<K::ListProjects>(c.handler);
        h.state->handlers = table;
        auto sent = h.run(wire::ClientMessage(K::ListProjects));
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(error_text(sent[0]), c.expected) << c.name;
    }

    // A cancelled operation is no failure to report: it ends the request unanswered.
    DispatchHarness h;
    auto table = std::make_shared<rpc::HandlerTable>();
    table->of(no_needs())
        .add<K::ListProjects>(throw_after_suspending(
            std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted))));
    h.state->handlers = table;
    // dispatch is called instead of run so that the queue can still be read after the throw: the
    // cancellation leaves the call as it is, and no Error reply was queued on the way.
    EXPECT_THROW(h.dispatch(wire::ClientMessage(K::ListProjects)), boost::system::system_error);
    EXPECT_TRUE(h.sent().empty());
}

// A handler cannot answer with a reply its request does not declare: its answer's type takes only
// the declared ones (wire::Answer). What no handler types, the replies another node sent for a
// forwarded request, is held against the same declaration as it goes out: one it does not declare
// is logged as the fault it is.
TEST(DispatchFrame, AReplyItsRequestDoesNotDeclareIsLogged) {
    // `declared` decides the log check in both directions: a declared reply must leave no such
    // line, an undeclared one must leave it.
    struct Case {
        const char* name;
        wire::ServerMessage reply;
        bool declared;
    };
    std::vector<Case> cases;
    cases.push_back({"a declared reply", sm::ProjectList{}, true});
    cases.push_back({"the error any request may get", rpc::error_message("no"), true});
    cases.push_back({"another request's reply", sm::TaskList{}, false});
    for (auto& c : cases) {
        // A fresh capture for each case, so that a line logged for one reply can't satisfy the
        // check of the next.
        LogCapture log;
        rpc::check_declared_replies(wire::ClientMessage(K::ListProjects), rpc::Replies{c.reply});
        EXPECT_EQ(log.has(std::string(rpc::kUndeclaredReply)), !c.declared) << c.name << "\n" << log.text();
        if (!c.declared) {
            // The line has to name both sides, the request and the reply that does not belong to
            // it, or the fault could not be traced.
            EXPECT_TRUE(log.has("request=ListProjects reply=TaskList")) << log.text();
        }
    }
}

// The same list is delivered twice, first to an open connection and then to a closed one. The
// first pass must queue all three in list order; the second must throw an Error instead of
// dropping the replies silently.
TEST(DispatchDelivery, SendsInOrderAndStopsAtTheFirstFailure) {
    DispatchHarness h;
    rpc::Replies replies{rpc::error_message("one"), rpc::error_message("two"), rpc::error_message("three")};
    rpc::deliver_replies(h.ctx, replies);
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(error_text(sent[0]), "one");
    EXPECT_EQ(error_text(sent[2]), "three");

    // An empty list is valid and sends nothing.
    EXPECT_NO_THROW(rpc::deliver_replies(h.ctx, {}));
    h.outbound.receiver.close();
    EXPECT_THROW(rpc::deliver_replies(h.ctx, replies), Error);
}

}  // namespace
}  // namespace velk::test
