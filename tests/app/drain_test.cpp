// The hand-off trigger and the drain it starts.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "daemon/app/domain_parts.hpp"
#include "daemon/app/module_needs.hpp"
#include "daemon/app/shutdown.hpp"
#include "daemon/chats/chat_channels.hpp"
#include "daemon/cluster/cluster_channels.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/handoff.hpp"
#include "daemon/notes/notes_channels.hpp"
#include "daemon/sessions/session_channels.hpp"
#include "daemon/update/update_channels.hpp"
#include "support/test_daemon_state.hpp"

namespace velk {
namespace {

namespace asio = boost::asio;

// One waiter is suspended before the request and the other starts after it, so the request has to
// be remembered as well as wake whoever is already waiting.
TEST(UpdateHandoff, FiresOnceAndWakesWaitersBeforeAndAfter) {
    asio::io_context ctx;
    UpdateHandoff handoff;
    auto early = asio::co_spawn(ctx, handoff.wait(), asio::use_future);
    // Runs the early wait up to its suspension and returns; without this the coroutine would first
    // run after the request, and both waits would test the same case.
    ctx.poll();
    EXPECT_FALSE(handoff.requested());
    std::thread other([&] { handoff.request(); });
    // The join puts the other thread's request before the next one, so that one is certain to be
    // the duplicate.
    other.join();
    handoff.request();  // a second request changes nothing
    auto late = asio::co_spawn(ctx, handoff.wait(), asio::use_future);
    // No other thread runs this context, so both futures are read only after it has run; a get()
    // before that would block forever.
    ctx.run();
    EXPECT_NO_THROW(early.get());
    EXPECT_NO_THROW(late.get());
    EXPECT_TRUE(handoff.requested());
}

TEST(Drain, HandoffSetsDrainingAndCompletes) {
    asio::io_context ctx;
    auto state = test::test_daemon_state();
    auto done = asio::co_spawn(ctx, drain_for_update_handoff(state, 10), asio::use_future);
    ctx.poll();
    // The drain has started but only waits: draining turns true on the request, not on the spawn.
    EXPECT_FALSE(state->draining->load());
    state->stop->request_update_handoff();
    ctx.run();
    // get() rethrows whatever the coroutine threw, so a drain that ended by an exception fails
    // here.
    EXPECT_NO_THROW(done.get());
    EXPECT_TRUE(state->draining->load());
}

TEST(Drain, HandoffFiredBeforeTheWaitStillEndsIt) {
    asio::io_context ctx;
    auto state = test::test_daemon_state();
    state->stop->request_update_handoff();
    auto done = asio::co_spawn(ctx, drain_for_update_handoff(state, 0), asio::use_future);
    ctx.run();
    EXPECT_NO_THROW(done.get());
    EXPECT_TRUE(state->draining->load());
}

TEST(DaemonState, ChannelCapacitiesAndTlsFlag) {
    DaemonConfig config;
    config.token = "t";
    config.tls_cert = "c.pem";
    // A certificate without a key leaves TLS off; adding the key to the same config below turns it
    // on.
    rpc::DaemonState only_cert(config, std::make_shared<ConfigFileRecords>(),
                               std::make_shared<std::atomic<bool>>(false));
    EXPECT_FALSE(only_cert.agent_reach.tls_enabled);
    EXPECT_EQ(only_cert.agent_reach.auth_token, "t");
    config.tls_key = "k.pem";
    rpc::DaemonState both(config, std::make_shared<ConfigFileRecords>(), std::make_shared<std::atomic<bool>>(false));
    // The needs readers below throw std::logic_error on a state whose parts were not made;
    // only_cert does without them because only its own fields are read.
    make_domain_parts(both);
    EXPECT_TRUE(both.agent_reach.tls_enabled);
    EXPECT_EQ(cluster_needs(both).channels->cluster_role_tx.capacity(), 16u);
    EXPECT_EQ(session_needs(both).channels->session_killed_tx.capacity(), 64u);
    EXPECT_EQ(chat_needs(both).channels->chat_change_tx.capacity(), 512u);
    EXPECT_EQ(update_needs(both).channels->remote_update_available_tx.capacity(), 16u);
    EXPECT_EQ(update_needs(both).channels->update_ack_tx.capacity(), 64u);
    // Publishing with nobody subscribed does not fail the publisher.
    EXPECT_EQ(notes_needs(both).channels->notes_changed_tx.send(Signal{}), 0u);
}

}  // namespace
}  // namespace velk
