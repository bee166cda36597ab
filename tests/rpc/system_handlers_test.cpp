// The system requests served in-process, their replies read from the connection's queue.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/app/daemon_modules.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/db/database.hpp"
#include "daemon/db/notifications.hpp"
#include "daemon/rpc/client_registry.hpp"
#include "daemon/rpc/dispatch.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "support/test_daemon_state.hpp"
#include "support/test_support.hpp"

namespace velk::rpc {
namespace {

namespace asio = boost::asio;

// Serves requests without a network connection. The state is rebuilt for each test, and a test
// that needs a database opens one itself.
class SystemRequests : public ::testing::Test {
protected:
    SystemRequests() {
        DaemonConfig config;
        config.token = "t";
        state = test::test_daemon_state(config);
        state->handlers = build_handler_table(make_daemon_modules(state));
    }

    // Serves `request` as the request lane would and returns the texts sent to the client.
    std::vector<std::string> serve(const std::string& request) {
        // Queues and context are new on each call, so the returned texts belong to this request
        // alone.
        auto out = make_outbound();
        auto [reply_tx, reply_rx] = make_queue<QueuedReply>(32);
        ProjectWatches watches;
        ConnectionContext ctx{"conn-1", std::nullopt, false, out.sender, reply_tx, &watches};
        // The handler runs on this thread, inside the loop below, so the future is polled with a
        // zero wait; blocking on it would leave nothing to run the coroutine.
        auto fut =
            asio::co_spawn(ioc, handle_client_message(state, ctx, decode_client_message(request)), asio::use_future);
        // An earlier call may have left the context stopped for lack of work. Without the restart
        // run_one would return at once and the loop would spin forever.
        ioc.restart();
        while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) ioc.run_one();
        // Rethrows what the handler threw, so a failure is not mistaken for an empty reply.
        fut.get();
        std::vector<std::string> texts;
        while (auto item = out.receiver.try_pop()) texts.emplace_back(item->message.data());
        return texts;
    }

    asio::io_context ioc;
    std::shared_ptr<rpc::DaemonState> state;
    test::TempDir dir;
};

TEST_F(SystemRequests, CreateAndListDirectories) {
    // Neither a nor b exists yet, so the request has to create the parent as well.
    auto target = dir.path() / "a" / "b";
    auto created = serve(R"({"type":"create_directory","path":")" + target.string() + "\"}");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0], R"({"type":"directory_created","path":")" + target.string() + "\"}");
    EXPECT_TRUE(std::filesystem::is_directory(target));
    // Existing directory: success again.
    EXPECT_EQ(serve(R"({"type":"create_directory","path":")" + target.string() + "\"}"), created);

    std::filesystem::create_directory(dir.path() / "a" / "Zeta");
    std::filesystem::create_directory(dir.path() / "a" / "ab");
    test::write_file(dir.path() / "a" / "file", "x");
    // The trailing slash comes back in the path, yet the parent is the directory above a. Entries
    // are in byte order, capitals first, so Zeta precedes ab, and the plain file is left out.
    auto listed = serve(R"({"type":"list_directory","path":")" + (dir.path() / "a").string() + "/\"}");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], R"({"type":"directory_listing","path":")" + (dir.path() / "a").string() + R"(/","parent":")" +
                             dir.path().string() + R"(","entries":["Zeta","ab","b"]})");

    test::write_file(dir.path() / "f", "x");
    auto failed = serve(R"({"type":"create_directory","path":")" + (dir.path() / "f" / "g").string() + "\"}");
    // The parent f is a regular file, hence the system's error. The raw string needs its x
    // delimiter because the text itself contains a closing parenthesis followed by a quote.
    EXPECT_EQ(failed,
              std::vector<std::string>{
                  R"x({"type":"error","message":"failed to create directory: Not a directory (os error 20)"})x"});
}

TEST_F(SystemRequests, NotificationsComeOldestFirstAfterSince) {
    state->database = db::open_database(dir.path() / "data.sqlite3");
    // Saved out of order, so the sorted reply cannot come from insertion order.
    for (std::int64_t t : {300, 100, 200})
        db::db_save_notification(*state->database,
                                 {"id" + std::to_string(t), t, "agent_idle", std::nullopt, std::nullopt, "T", "B"});
    auto r = serve(R"({"type":"get_notifications","since_ms":100})");
    ASSERT_EQ(r.size(), 1u);
    // The bound is exclusive: id100, created exactly at 100, is missing, and id200 comes first
    // with id300 after it.
    EXPECT_NE(
        r[0].find(
            R"("items":[{"id":"id200","created_at_ms":200,"kind":"agent_idle","title":"T","body":"B"},{"id":"id300")"),
        std::string::npos)
        << r[0];
    EXPECT_NE(r[0].find(R"("active_clients":0})"), std::string::npos);
}

TEST_F(SystemRequests, UnavailableAndUnknownRequests) {
    // A known request that this state cannot serve gets an error naming it.
    EXPECT_EQ(serve(R"({"type":"list_sessions"})"),
              std::vector<std::string>{R"({"type":"error","message":"ListSessions is not available on this daemon"})"});
    // An unknown type is neither answered nor treated as an error: it decodes without throwing and
    // leaves the queue empty.
    EXPECT_TRUE(serve(R"({"type":"a_later_request"})").empty());
    EXPECT_EQ(serve(R"({"type":"keepalive"})"), std::vector<std::string>{R"({"type":"keepalive_ack"})"});
}

}  // namespace
}  // namespace velk::rpc
