// The router's output policy for a session this node has not heard of yet (its replicated record
// still on the way): the leader streams it, an attach is told so, an owner that cannot be reached
// is tried once more after 2 s. A real session manager and handler table; the cluster node is a
// stand-in that records where output is asked for.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "daemon/app/daemon_modules.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/cluster_sessions.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/forward.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/router.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "support/test_daemon_state.hpp"
#include "support/test_support.hpp"
#include "util/error.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

class OutputRecorder final : public ClusterLink, public ClusterSessions {
public:
    Uuid self = Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
    std::optional<Uuid> leader;
    SessionOwner owner;
    // The owner the replicated state names once it has been asked this many times (its record
    // arriving meanwhile); never when negative.
    int owner_known_after = -1;
    SessionOwner later_owner;
    int lookups = 0;
    bool reachable = true;
    bool streams = true;            // whether the node asked begins the stream
    std::set<Uuid> silent;          // nodes that never begin it (they do not run the session)
    std::set<Uuid> unreachable;     // nodes that cannot be asked
    std::map<Uuid, Uuid> asked_of;  // follower id -> the node asked
    std::vector<Uuid> peers;
    std::function<void(Uuid)> forward_fails;  // throws why a forwarded request has no answer
    std::mutex mutex;
    std::vector<Uuid> asked;  // the nodes output was asked of, in order

    bool is_clustered() const override { return true; }
    std::optional<Uuid> own_node_id() const override { return self; }
    Uuid node_id() const override { return self; }
    std::optional<Uuid> leader_id() const override { return leader; }
    bool keeps_replicated_state() const override { return true; }
    std::vector<Uuid> connected_peers() const override { return peers; }
    asio::awaitable<std::string> forward_request(Uuid target, std::string, std::chrono::milliseconds) override {
        forward_fails(target);
        co_return std::string("[]");
    }
    asio::awaitable<SessionOwner> state_session_owner(Uuid) override {
        std::lock_guard lock(mutex);
        if (owner_known_after >= 0 && lookups++ >= owner_known_after) owner = later_owner;
        co_return owner;
    }
    Uuid subscribe_remote_output(Uuid node, Uuid, std::optional<std::uint64_t>, OutputSink) override {
        std::lock_guard lock(mutex);
        asked.push_back(node);
        if (!reachable || unreachable.contains(node)) throw Error("peer not connected: " + node.to_string());
        const auto follower = Uuid::new_v4();
        asked_of[follower] = node;
        return follower;
    }
    asio::awaitable<bool> remote_output_started(Uuid follower) override {
        std::lock_guard lock(mutex);
        co_return streams && !silent.contains(asked_of[follower]);
    }
};

class SessionRoutes : public ::testing::Test {
protected:
    SessionRoutes() {
        state_ = test_daemon_state();
        state_->cluster = cluster_;
        sessions::SessionManagerSettings settings;
        settings.db = nullptr;
        state_->session_manager = sessions::SessionManager::create(runtime_.executor(), std::move(settings), {});
        state_->session_manager->ownership().set_link(cluster_);
        state_->handlers = build_handler_table(make_daemon_modules(state_));
        ctx_.connection_id = "c0ffee00-0000-4000-8000-000000000002";
        ctx_.streams = std::make_shared<rpc::ConnectionSessionState>(std::make_shared<std::atomic<std::uint64_t>>(0));
        auto [tx, rx] = rpc::make_queue<rpc::OutputItem>(rpc::kOutputQueueCapacity);
        ctx_.output = std::move(tx);
        output_rx_ = std::move(rx);
        auto [rtx, rrx] = rpc::make_queue<rpc::QueuedReply>(32);
        ctx_.reply = std::move(rtx);
        reply_rx_ = std::move(rrx);
    }

    rpc::Replies route(wire::ClientMessage message) {
        return asio::co_spawn(runtime_.executor(),
                              rpc::route_request(rpc::Call{state_, std::make_shared<rpc::ConnectionContext>(ctx_),
                                                           std::make_shared<wire::ClientMessage>(message)}),
                              asio::use_future)
            .get();
    }

    const Uuid session_ = Uuid::new_v4();
    const Uuid other_ = Uuid::parse("bbbbbbbb-0000-4000-8000-000000000002");
    Runtime runtime_{"routes-test", 1};
    std::shared_ptr<OutputRecorder> cluster_ = std::make_shared<OutputRecorder>();
    std::shared_ptr<rpc::DaemonState> state_;
    rpc::ConnectionContext ctx_;
    rpc::QueueReceiver<rpc::OutputItem> output_rx_;
    rpc::QueueReceiver<rpc::QueuedReply> reply_rx_;
};

std::string error_of(const rpc::Replies& replies) {
    const auto* e = replies.empty() ? nullptr : replies[0].get_if<sm::Error>();
    return e ? e->message : "<no error>";
}

TEST_F(SessionRoutes, AnUnknownOwnerIsReachedThroughTheLeaderAndAnAttachIsToldSo) {
    cluster_->leader = other_;
    auto attached = route(wire::ClientMessage(cm::Attach{session_}));
    ASSERT_EQ(attached.size(), 2u);
    EXPECT_TRUE(attached[0].get_if<sm::Attached>());
    const auto* notice = attached[1].get_if<sm::ClientNotice>();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->notice.code, wire::NoticeCode::ClusterOwnerLookup);
    EXPECT_EQ(notice->notice.level, wire::NoticeLevel::Info);
    EXPECT_EQ(notice->notice.session_id, session_);

    // A subscription (of another such session) takes the same way and says nothing more.
    auto subscribed = route(wire::ClientMessage(cm::SubscribeOutput{Uuid::new_v4(), std::nullopt}));
    ASSERT_EQ(subscribed.size(), 1u);
    EXPECT_TRUE(subscribed[0].get_if<sm::Attached>());
    EXPECT_EQ(cluster_->asked, (std::vector<Uuid>{other_, other_}));
}

TEST_F(SessionRoutes, ASessionTheLeaderDoesNotStreamEitherIsNotFound) {
    cluster_->leader = other_;
    cluster_->streams = false;
    for (auto request :
         {wire::ClientMessage(cm::Attach{session_}), wire::ClientMessage(cm::SubscribeOutput{session_, 7})})
        EXPECT_EQ(error_of(route(request)), "session " + session_.to_string() + " not found");
    EXPECT_EQ(cluster_->asked, (std::vector<Uuid>{other_, other_}));
}

// A session another node has just made, its record not here yet: a leader that does not stream
// it (this node itself, one that does not know it yet, one that cannot be asked) leaves it to the
// owner wait, and once the record names its owner the owner streams it, with no word of the leader.
TEST_F(SessionRoutes, AnOwnerHeardOfDuringTheWaitStreamsTheSession) {
    const Uuid owner = Uuid::parse("cccccccc-0000-4000-8000-000000000003");
    const struct {
        const char* leader;
        std::optional<Uuid> id;
        bool silent, unreachable;
    } leaders[] = {{"this node", cluster_->self, false, false},
                   {"another node that does not know it", other_, true, false},
                   {"another node out of reach", other_, false, true}};
    for (const auto& l : leaders) {
        for (auto request : {wire::ClientMessage(cm::Attach{session_}),
                             wire::ClientMessage(cm::SubscribeOutput{session_, std::nullopt})}) {
            SCOPED_TRACE(std::string(l.leader) + ", " + wire::serialize_client_message(request));
            {
                std::lock_guard lock(cluster_->mutex);
                cluster_->leader = l.id;
                cluster_->silent = l.silent ? std::set<Uuid>{other_} : std::set<Uuid>{};
                cluster_->unreachable = l.unreachable ? std::set<Uuid>{other_} : std::set<Uuid>{};
                cluster_->owner = SessionOwner{};
                cluster_->later_owner = SessionOwner{SessionOwner::Kind::node, owner};
                cluster_->lookups = 0;
                cluster_->owner_known_after = 4;
                cluster_->asked.clear();
            }
            ctx_.streams->remove_stream(session_);
            auto replies = route(request);
            ASSERT_EQ(replies.size(), 1u) << error_of(replies);
            EXPECT_TRUE(replies[0].get_if<sm::Attached>()) << error_of(replies);
            std::lock_guard lock(cluster_->mutex);
            ASSERT_FALSE(cluster_->asked.empty());
            EXPECT_EQ(cluster_->asked.back(), owner);
        }
    }
}

TEST_F(SessionRoutes, WithoutALeaderNothingIsAskedAndTheClientIsToldWhy) {
    auto attached = route(wire::ClientMessage(cm::Attach{session_}));
    EXPECT_EQ(error_of(attached),
              "cannot attach to session " + session_.to_string() + ": no leader to subscribe output from");
    auto subscribed = route(wire::ClientMessage(cm::SubscribeOutput{session_, std::nullopt}));
    EXPECT_EQ(error_of(subscribed),
              "cannot subscribe to session " + session_.to_string() + ": no leader to subscribe output from");
    EXPECT_TRUE(cluster_->asked.empty());
}

TEST_F(SessionRoutes, AnUnreachableOwnerIsTriedAgainByAnAttachOnly) {
    cluster_->owner = SessionOwner{SessionOwner::Kind::node, other_};
    cluster_->reachable = false;
    const auto failure = "peer not connected: " + other_.to_string();
    auto subscribed = route(wire::ClientMessage(cm::SubscribeOutput{session_, std::nullopt}));
    EXPECT_EQ(error_of(subscribed), "cannot subscribe to session " + session_.to_string() + ": " + failure);
    EXPECT_EQ(cluster_->asked.size(), 1u);
    auto attached = route(wire::ClientMessage(cm::Attach{session_}));
    EXPECT_EQ(error_of(attached), "cannot attach to session " + session_.to_string() + ": " + failure);
    EXPECT_EQ(cluster_->asked.size(), 3u);
}

// Only a kill that never left the node is known not done; one that went out and lost its answer
// may have been carried out, and is reported as the forward's failure.
TEST_F(SessionRoutes, AKillIsRefusedAsNotDoneOnlyWhenItNeverLeft) {
    cluster_->owner = SessionOwner{SessionOwner::Kind::node, other_};
    cluster_->peers = {other_};
    const struct {
        std::function<void(Uuid)> fails;
        std::string failure;
        std::string reply;
    } cases[] = {
        {[](Uuid peer) { throw PeerNotConnected(peer); }, "not_connected",
         "failed to kill session: its node " + other_.to_string() + " is not connected; the session was not killed"},
        {[](Uuid) { throw Error("peer disconnected before responding"); }, "unreachable",
         "failed to forward to peer: peer disconnected before responding"},
        // A cause worded like a missing link is still a request that went out.
        {[](Uuid peer) { throw Error("peer not connected: " + peer.to_string() + " (after sending)"); }, "unreachable",
         "failed to forward to peer: peer not connected: " + other_.to_string() + " (after sending)"},
    };
    for (const auto& c : cases) {
        cluster_->forward_fails = c.fails;
        auto outcome = asio::co_spawn(runtime_.executor(),
                                      rpc::forward(*cluster_, other_, wire::ClientMessage(cm::KillSession{session_})),
                                      asio::use_future)
                           .get();
        EXPECT_EQ(outcome.failure == rpc::Forwarded::Failure::not_connected ? "not_connected" : "unreachable",
                  c.failure);
        EXPECT_EQ(error_of(route(wire::ClientMessage(cm::KillSession{session_}))), c.reply) << c.failure;
    }
}

}  // namespace
}  // namespace velk::test
