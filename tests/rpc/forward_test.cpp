// What a forward's failure is, told by the kind of what the link threw, never by its text.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/core/cluster_link.hpp"
#include "daemon/rpc/forward.hpp"
#include "support/fake_cluster_link.hpp"
#include "wire/messages.hpp"

namespace velk::rpc {
namespace {

namespace asio = boost::asio;
namespace cm = wire::client_message;
using Failure = Forwarded::Failure;

// Runs one forward to its end against a fresh fake link that replies with `answer`. The node and
// session ids are random, so a result can depend only on what `answer` returns or throws.
Forwarded forward_with(std::function<std::string(const test::FakeClusterLink::Call&)> answer) {
    test::FakeClusterLink cluster;
    cluster.answer = std::move(answer);
    asio::io_context io;
    const wire::ClientMessage request(cm::KillSession{Uuid::new_v4()});
    auto done = asio::co_spawn(io, forward(cluster, Uuid::new_v4(), request), asio::use_future);
    // The coroutine makes progress only inside this call, on this thread. Calling get() on the
    // future first would block forever; after run() it also rethrows whatever escaped the
    // coroutine.
    io.run();
    return done.get();
}

TEST(Forward, AFailureIsJudgedByWhatTheLinkThrewNotByItsWords) {
    // This id is not the one forward_with sends to, so the expected "peer not connected" cause has
    // to come from the exception thrown.
    const Uuid peer = Uuid::new_v4();
    struct Case {
        const char* what;
        std::function<std::string(const test::FakeClusterLink::Call&)> answer;
        Failure failure;
        bool link_ended;
        std::string cause;
    };
    // The same words appear under two exception types on purpose: "peer disconnected before
    // responding" sets link_ended when thrown as PeerLinkEnded and leaves it false as a plain
    // Error, though both are unreachable. The last case throws nothing: "{}" parses as an object
    // where a list is expected, which is garbled.
    const std::vector<Case> cases{
        {"the link dropped before the answer",
         [](const auto&) -> std::string { throw PeerLinkEnded("peer disconnected before responding"); },
         Failure::unreachable, true, "peer disconnected before responding"},
        {"the link was closed as silent",
         [](const auto&) -> std::string { throw PeerLinkEnded("forwarded request to peer timed out after 4s"); },
         Failure::unreachable, true, "forwarded request to peer timed out after 4s"},
        {"the time-out passed with the link up",
         [](const auto&) -> std::string { throw Error("forwarded request to peer timed out after 35s"); },
         Failure::unreachable, false, "forwarded request to peer timed out after 35s"},
        {"another failure in the same words",
         [](const auto&) -> std::string { throw Error("peer disconnected before responding"); }, Failure::unreachable,
         false, "peer disconnected before responding"},
        {"no link stands", [peer](const auto&) -> std::string { throw PeerNotConnected(peer); }, Failure::not_connected,
         false, "peer not connected: " + peer.to_string()},
        {"the answer is not a list", [](const auto&) { return std::string("{}"); }, Failure::garbled, false, ""},
    };
    for (const auto& c : cases) {
        const auto out = forward_with(c.answer);
        EXPECT_EQ(out.failure, c.failure) << c.what;
        EXPECT_EQ(out.link_ended, c.link_ended) << c.what;
        // An empty cause in the table means the text is left unchecked, as for the garbled answer.
        if (!c.cause.empty()) {
            EXPECT_EQ(out.cause, c.cause) << c.what;
        }
    }
}

}  // namespace
}  // namespace velk::rpc
