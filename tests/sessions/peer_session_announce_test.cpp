// The sessions module tells the peers which sessions run here, through the daemon's cluster link:
// once a period, as an announce a peer with a full queue may miss, until the node stops or the
// session table goes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

#include "daemon/core/runtime.hpp"
#include "daemon/sessions/peer_session_announce.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "support/fake_cluster_link.hpp"

namespace velk::sessions {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the loop's turns until `done` holds; false when it does not within a generous deadline.
template <typename Done>
bool run_until(asio::io_context& io, Done done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        if (io.stopped()) io.restart();  // out of work after an earlier loop ended
        io.run_one_for(10ms);
    }
    return true;
}

class PeerSessionAnnounce : public ::testing::Test {
protected:
    PeerSessionAnnounce() {
        SessionManagerSettings settings;
        settings.db = nullptr;
        manager_ = SessionManager::create(runtime_.executor(), std::move(settings));
    }

    std::future<void> start() {
        return asio::co_spawn(io_, announce_owned_sessions(manager_, cluster_, 5ms), asio::use_future);
    }
    static bool ended(std::future<void>& loop) { return loop.wait_for(0s) == std::future_status::ready; }

    Runtime runtime_{"announce-test", 1};
    asio::io_context io_;
    std::shared_ptr<test::FakeClusterLink> cluster_ = std::make_shared<test::FakeClusterLink>();
    std::shared_ptr<SessionManager> manager_;
};

TEST_F(PeerSessionAnnounce, TheSessionsGoToEveryPeerOnceAPeriodAsALossyAnnounceUntilTheNodeStops) {
    auto loop = start();
    ASSERT_TRUE(run_until(io_, [&] { return cluster_->lossy_broadcasts.size() >= 2; }));
    for (const auto& m : cluster_->lossy_broadcasts) {
        const auto* announce = m.get_if<wire::peer_message::SessionOwnershipAnnounce>();
        ASSERT_NE(announce, nullptr) << wire::peer_message_name(m.kind());
        EXPECT_EQ(announce->sessions, manager_->lookups().list());
    }
    // Nothing of it is sent as what must be delivered.
    EXPECT_TRUE(cluster_->broadcasts.empty());
    cluster_->node_stopped = true;
    const auto announced = cluster_->lossy_broadcasts.size();
    ASSERT_TRUE(run_until(io_, [&] { return ended(loop); }));
    EXPECT_EQ(cluster_->lossy_broadcasts.size(), announced);
    loop.get();
}

TEST_F(PeerSessionAnnounce, TheLoopEndsWithTheSessionTableOrTheLink) {
    manager_.reset();
    auto without_table = start();
    ASSERT_TRUE(run_until(io_, [&] { return ended(without_table); }));
    EXPECT_TRUE(cluster_->lossy_broadcasts.empty());

    SessionManagerSettings settings;
    settings.db = nullptr;
    manager_ = SessionManager::create(runtime_.executor(), std::move(settings));
    auto without_link = start();
    cluster_.reset();
    ASSERT_TRUE(run_until(io_, [&] { return ended(without_link); }));
}

}  // namespace
}  // namespace velk::sessions
