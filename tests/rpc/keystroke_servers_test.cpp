// A keystroke has two servers on the node its client talks to: the connection's own loop, which
// writes it at once when it may, and the input lane, which routes it. Both must let in and keep
// out the same keystrokes: the loop's server writes what the lane's would write here, and leaves
// everything else to the lane. A real session manager with real terminals and the daemon's own
// handler table; the cluster is a stand-in that names owners and counts what goes to them.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "daemon/app/daemon_modules.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/cluster_sessions.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/router.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "sessions/session_fixture.hpp"
#include "support/test_daemon_state.hpp"

namespace velk::test {
namespace {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

class KeystrokeOwners final : public ClusterLink, public ClusterSessions {
public:
    const Uuid self = Uuid::parse("aaaaaaaa-0000-4000-8000-0000000000a1");
    const Uuid other = Uuid::parse("bbbbbbbb-0000-4000-8000-0000000000b2");
    std::mutex mutex;
    std::map<Uuid, SessionOwner> owners;  // unknown for any other id
    int to_owner = 0;                     // keystrokes sent or forwarded to another node

    bool is_clustered() const override { return true; }
    std::optional<Uuid> own_node_id() const override { return self; }
    Uuid node_id() const override { return self; }
    bool keeps_replicated_state() const override { return true; }
    asio::awaitable<SessionOwner> state_session_owner(Uuid id) override {
        std::lock_guard lock(mutex);
        auto it = owners.find(id);
        co_return it == owners.end() ? SessionOwner{} : it->second;
    }
    bool send_to_peer(const Uuid&, const wire::PeerMessage& message) override {
        std::lock_guard lock(mutex);
        if (message.kind() == wire::PeerMessage::Kind::PeerSendPtyInput) ++to_owner;
        return true;
    }
    asio::awaitable<std::string> forward_request(Uuid, std::string, std::chrono::milliseconds) override {
        {
            std::lock_guard lock(mutex);
            ++to_owner;
        }
        co_return std::string("[]");
    }
    void owns(const Uuid& session, const Uuid& node) {
        std::lock_guard lock(mutex);
        owners[session] = SessionOwner{SessionOwner::Kind::node, node};
    }
    int sent() {
        std::lock_guard lock(mutex);
        return to_owner;
    }
};

class KeystrokeServers : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        state_ = test_daemon_state();
        state_->cluster = cluster_;
        manager_->ownership().set_link(cluster_);
        state_->session_manager = manager_;
        state_->handlers = build_handler_table(make_daemon_modules(state_));
        typist_.connection_id = "c0ffee00-0000-4000-8000-0000000000c1";
        auto [tx, rx] = rpc::make_queue<rpc::QueuedReply>(32);
        typist_.reply = std::move(tx);
        reply_rx_ = std::move(rx);
    }

    rpc::Replies lane(const wire::ClientMessage& message) {
        return asio::co_spawn(runtime_.executor(),
                              rpc::route_request(rpc::Call{state_, std::make_shared<rpc::ConnectionContext>(typist_),
                                                           std::make_shared<wire::ClientMessage>(message)}),
                              asio::use_future)
            .get();
    }
    std::optional<rpc::Replies> in_loop(wire::ClientMessage message) {
        return state_->handlers->serve_in_loop(typist_, message);
    }

    // A shell of this node, claimed by `holder` when given.
    Uuid shell(const std::optional<std::string>& holder) {
        cm::NewSession m;
        m.working_dir = work_.string();
        m.mode = wire::SessionMode::Pty;
        m.name = "typed";
        m.command = "/bin/sh";
        Uuid id;
        for (const auto& reply : lane(wire::ClientMessage(m)))
            if (const auto* created = reply.get_if<sm::SessionCreated>()) id = created->session.id;
        EXPECT_FALSE(id.is_nil()) << "no session made";
        cluster_->owns(id, cluster_->self);
        if (holder) claim(id, *holder);
        return id;
    }

    std::shared_ptr<KeystrokeOwners> cluster_ = std::make_shared<KeystrokeOwners>();
    std::shared_ptr<rpc::DaemonState> state_;
    rpc::ConnectionContext typist_;
    rpc::QueueReceiver<rpc::QueuedReply> reply_rx_;
};

// What a server made of one keystroke: "written" (here), "to its owner", the error's text, or
// the kind of the first other reply.
std::string outcome(const rpc::Replies& replies, bool went_to_owner) {
    if (replies.empty()) return went_to_owner ? "to its owner" : "written";
    if (const auto* e = replies[0].get_if<sm::Error>()) return e->message;
    return std::string(replies[0].kind_name());
}

TEST_F(KeystrokeServers, BothServersLetInAndKeepOutTheSameKeystrokes) {
    const std::string stranger = "c0ffee00-0000-4000-8000-0000000000d2";
    const auto read_only = "session is read-only for this connection";
    const auto own = shell(typist_.connection_id);
    const auto viewed = shell(std::nullopt);
    const auto theirs = shell(stranger);
    const auto ended = shell(typist_.connection_id);
    ASSERT_EQ(outcome(lane(wire::ClientMessage(cm::SendPtyInput{ended, "exit\n"})), false), "written");
    ASSERT_TRUE(wait_until([&] { return manager_->lookups().ended_here(ended); }));
    // Another node's session, as this node mirrors it; claimed by the typist there.
    wire::SessionSnapshot mirrored;
    mirrored.info.id = Uuid::new_v4();
    mirrored.info.mode = wire::SessionMode::Pty;
    mirrored.info.name = "elsewhere";
    mirrored.info.claimed_by = "app";
    mirrored.info.claim_id = typist_.connection_id;
    mirrored.node_id = cluster_->other;
    ASSERT_TRUE(
        asio::co_spawn(runtime_.executor(), manager_->mirrors().apply_replicated(mirrored), asio::use_future).get());
    cluster_->owns(mirrored.info.id, cluster_->other);
    const Uuid unknown = Uuid::new_v4();

    struct Case {
        const char* name;
        Uuid session;
        std::string lane;  // what the lane's server makes of a keystroke
    };
    const Case cases[] = {
        {"the claim holder's own terminal", own, "written"},
        {"a terminal nobody claimed (a viewer types)", viewed, read_only},
        {"a terminal another connection claimed", theirs, read_only},
        {"a terminal whose program ended here", ended, "session " + ended.to_string() + " has no active PTY process"},
        {"another node's session", mirrored.info.id, "to its owner"},
        {"a session no node has", unknown, "SessionUnknown"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each server types a word of its own: its echo shows which of them wrote.
        const auto word = [&](const char* server) { return std::string(server) + "-" + std::to_string(++n); };
        const auto loop_word = word("loop"), lane_word = word("lane");
        const int sent_before = cluster_->sent();
        const auto by_loop = in_loop(wire::ClientMessage(cm::SendPtyInput{c.session, "echo " + loop_word + "\n"}));
        EXPECT_EQ(cluster_->sent(), sent_before) << "the connection's loop serves this node's terminals only";
        const auto by_lane = lane(wire::ClientMessage(cm::SendPtyInput{c.session, "echo " + lane_word + "\n"}));
        EXPECT_EQ(outcome(by_lane, cluster_->sent() > sent_before), c.lane);
        if (c.lane == "written") {
            // The fast path is taken wherever the lane would write here.
            ASSERT_TRUE(by_loop);
            EXPECT_EQ(outcome(*by_loop, false), "written");
            EXPECT_TRUE(output_contains(c.session, loop_word));
            EXPECT_TRUE(output_contains(c.session, lane_word));
        } else if (by_loop) {
            // A refusal given on the loop is the lane's, word for word.
            EXPECT_EQ(outcome(*by_loop, false), c.lane);
        }
    }
}

}  // namespace
}  // namespace velk::test
