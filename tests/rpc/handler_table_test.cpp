// The handler table: one entry per kind, and one kind per function.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/daemon_state.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "support/test_daemon_state.hpp"

namespace velk::test {
namespace {

using K = wire::ClientMessage::Kind;

boost::asio::awaitable<rpc::Replies> list_things(rpc::Request) { co_return rpc::Replies{}; }
boost::asio::awaitable<rpc::Replies> list_other_things(rpc::Request) { co_return rpc::Replies{}; }

// A function that serves a family of kinds would switch on the kind again, out of the build
// check's sight: the table refuses it at registration, which the check runs.
TEST(HandlerTable, OneFunctionServesOneKind) {
    rpc::HandlerTable table;
    table.add(K::ListProjects, list_things);
    table.add(K::ListTeams, list_other_things);
    try {
        table.add(K::ListTasks, list_things);
        FAIL() << "a function registered for two kinds was accepted";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(),
                     "one function registered for ListProjects and ListTasks: each kind needs its own handler");
    }
    EXPECT_EQ(table.find(K::ListTasks), nullptr);
    EXPECT_THROW(table.add(K::ListProjects, list_other_things), std::exception);
}

// What a module declared its handlers reach: here, the daemon's agent token.
struct TokenNeeds {
    std::string token;
};
TokenNeeds token_needs(const DaemonContext& daemon) { return {daemon.agent_reach.auth_token}; }

boost::asio::awaitable<rpc::Replies> say_token(TokenNeeds daemon, rpc::Request) {
    co_return rpc::Replies{wire::ServerMessage(wire::server_message::Error{daemon.token})};
}

// Made from the daemon of each request as it stands then, and kept to one kind as a plain one.
TEST(HandlerTable, AModulesHandlerIsGivenWhatItsNeedsMakeOfTheRequestsDaemon) {
    rpc::HandlerTable table;
    table.add(K::ListProjects, token_needs, say_token);
    EXPECT_THROW(table.add(K::ListTasks, token_needs, say_token), std::exception);
    EXPECT_EQ(table.find(K::ListTasks), nullptr);

    auto state = test_daemon_state();
    rpc::ConnectionContext connection;
    const wire::ClientMessage message(K::ListProjects);
    boost::asio::io_context io;
    const auto answer = [&] {
        auto replies = boost::asio::co_spawn(
            io, (*table.find(K::ListProjects))(rpc::Request{state, connection, message}), boost::asio::use_future);
        io.restart();
        io.run();
        return replies.get().at(0).get_if<wire::server_message::Error>()->message;
    };
    state->agent_reach.auth_token = "first";
    EXPECT_EQ(answer(), "first");
    state->agent_reach.auth_token = "second";
    EXPECT_EQ(answer(), "second");
}

}  // namespace
}  // namespace velk::test
