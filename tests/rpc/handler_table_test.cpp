// The handler table: one entry per kind, and one kind per function.
#include <gtest/gtest.h>

#include "daemon/rpc/handler_table.hpp"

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

}  // namespace
}  // namespace velk::test
