// The handler table: one entry per kind, and one kind per function, which its type names.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/app/module_needs.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/daemon_state.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "support/no_needs.hpp"
#include "support/test_daemon_state.hpp"

namespace velk::test {
namespace {

using K = wire::ClientMessage::Kind;

rpc::Answering<K::ListProjects> list_things(NoNeeds, rpc::Request) { co_return wire::no_reply; }
rpc::Answering<K::ListTeams> list_other_things(NoNeeds, rpc::Request) { co_return wire::no_reply; }

// Whether the table takes `handler` as the one of kind `kind`.
template <K kind, typename Handler>
constexpr bool registers_as(Handler handler) {
    return requires(rpc::HandlerTable table) { table.of(no_needs()).add<kind>(handler); };
}

// A function that serves a family of kinds would switch on the kind again, out of the build
// check's sight: a handler's answer names its kind, so one registered for another kind does not
// compile. A kind registered twice is refused as it is registered, which the build's check runs.
TEST(HandlerTable, OneFunctionServesOneKind) {
    static_assert(registers_as<K::ListProjects>(list_things));
    static_assert(!registers_as<K::ListTasks>(list_things));
    static_assert(!registers_as<K::ListProjects>(list_other_things));
    rpc::HandlerTable table;
    auto handlers = table.of(no_needs());
    handlers.add<K::ListProjects>(list_things);
    handlers.add<K::ListTeams>(list_other_things);
    EXPECT_EQ(table.find(K::ListTasks), nullptr);
    try {
        handlers.add<K::ListProjects>(list_things);
        FAIL() << "a kind registered twice was accepted";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "two handlers registered for ListProjects");
    }
}

// What a module declared its handlers reach: here, the daemon's agent token.
struct TokenNeeds {
    std::string token;
};
TokenNeeds token_needs(const DaemonContext& daemon) { return {daemon.agent_reach.auth_token}; }

rpc::Answering<K::ListProjects> say_token(TokenNeeds daemon, rpc::Request) {
    co_return wire::server_message::Error{daemon.token};
}

// Whether the table takes `handler` of what `needs` make as the one of kind `kind`.
template <K kind>
constexpr bool registers_with_needs() {
    return requires(rpc::HandlerTable table, NeedsOf<TokenNeeds> needs) { table.of(needs).add<kind>(say_token); };
}

// Made once from the module's daemon and kept for its requests until a part of the daemon is
// replaced, and kept to one kind as a plain one.
TEST(HandlerTable, AModulesHandlerIsGivenWhatItsNeedsMadeOfItsDaemonUntilAPartIsReplaced) {
    static_assert(registers_with_needs<K::ListProjects>());
    static_assert(!registers_with_needs<K::ListTasks>());
    auto state = test_daemon_state();
    rpc::HandlerTable table;
    table.of(needs_from(state, token_needs)).add<K::ListProjects>(say_token);
    EXPECT_EQ(table.find(K::ListTasks), nullptr);

    boost::asio::io_context io;
    const auto answer = [&] {
        rpc::Request request{std::make_shared<rpc::ConnectionContext>(),
                             std::make_shared<wire::ClientMessage>(K::ListProjects)};
        auto replies =
            boost::asio::co_spawn(io, (*table.find(K::ListProjects))(std::move(request)), boost::asio::use_future);
        io.restart();
        io.run();
        return replies.get().at(0).get_if<wire::server_message::Error>()->message;
    };
    state->agent_reach.auth_token = "first";
    EXPECT_EQ(answer(), "first");
    state->agent_reach.auth_token = "second";
    EXPECT_EQ(answer(), "first");
    remake_module_needs(*state);
    EXPECT_EQ(answer(), "second");
}

}  // namespace
}  // namespace velk::test
