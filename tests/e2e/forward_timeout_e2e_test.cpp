// A scripted peer that takes forwarded requests and never answers them: two unanswered in a row
// cut its link, unless the daemon itself was suspended meanwhile (SIGSTOP), when the peer is
// held and stays connected. And one that reads nothing for a while, then drops its link and
// comes back: what the link's end dropped unsent goes out on the next one.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "e2e/cluster_steps.hpp"
#include "support/peer_frames.hpp"
#include "support/scripted_peer.hpp"
#include "wire/peer_message.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace sm = wire::server_message;
namespace pm = wire::peer_message;

class ForwardTimeoutE2e : public ScriptedPeerE2e {
protected:
    // Waits for `done` while the peer reads on; it answers no forwarded request.
    bool wait_for(const std::function<bool()>& done, std::chrono::seconds deadline) {
        return wait_until(
            [&] {
                if (done()) return true;
                try {
                    peer_->read(1s);
                } catch (const std::exception&) {
                }
                return false;
            },
            deadline);
    }
    bool wait_for_line(const std::string& line, std::chrono::seconds deadline) {
        return wait_for([&] { return logged(line); }, deadline);
    }
};

TEST_F(ForwardTimeoutE2e, TwoUnansweredRequestsCutThePeerUnlessTheHostItselfStalled) {
    // The peer talks all along, as a member does: a link silent for 4 s is closed as dead, and on
    // a busy host the clients' set-up before a read of the peer can take that long.
    KeepAlive talking(*peer_, KeepAlive::Reads::test);
    // A task listing (30 s to answer) and a session start on the peer (35 s), both unanswered.
    auto listing = cluster_.typed_client(0);
    listing->send(request(wire::ClientMessage::Kind::ListTasks));
    auto starting = cluster_.typed_client(0);
    auto never = shell_request("/tmp", "never");
    never.node_id = Uuid::parse(peer_id_);
    starting->send(never);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(read_peer<pm::ForwardedRequest>(*peer_, 30s));
    std::optional<sm::TaskList> listed;
    ASSERT_TRUE(wait_for([&] { return (listed = listing->next<sm::TaskList>({}, 1s)).has_value(); }, 60s));
    EXPECT_NE(std::find(listed->unreachable_nodes.begin(), listed->unreachable_nodes.end(), peer_id_),
              listed->unreachable_nodes.end())
        << wire::serialize_server_message(*listed);
    // The first time-out only counts. This daemon is then suspended past the second's deadline.
    cluster_.process(0).signal(SIGSTOP);
    std::this_thread::sleep_for(8s);
    cluster_.process(0).signal(SIGCONT);
    ASSERT_TRUE(
        wait_for_line("forward response timeout threshold reached but host was load-stalled - holding peer, "
                      "not partitioning self peer=" +
                          peer_id_ + " threshold=2",
                      60s))
        << log();
    auto refused = starting->next<sm::Error>({}, 30s);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->message.find("forwarded request to peer timed out after 35s"), std::string::npos)
        << refused->message;
    EXPECT_EQ(connected(), 1);
    EXPECT_EQ(log().find("forward response timeout threshold reached - disconnecting"), std::string::npos);

    // Unanswered twice again with the host running freely: the return path is wedged and the link cut.
    std::vector<std::unique_ptr<TypedClient>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(cluster_.typed_client(0));
        clients.back()->send(request(wire::ClientMessage::Kind::ListTasks));
    }
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(read_peer<pm::ForwardedRequest>(*peer_, 30s));
    ASSERT_TRUE(
        wait_for_line("forward response timeout threshold reached - disconnecting peer (wedged return path) to "
                      "force reconnect peer=" +
                          peer_id_ + " threshold=2",
                      90s))
        << log();
    EXPECT_NE(log().find("peer disconnected for overload - reconnect will resnapshot peer=" + peer_id_),
              std::string::npos);
    EXPECT_TRUE(wait_until([&] { return connected() == 0; }, 30s));
    for (auto& c : clients) EXPECT_TRUE(c->next<sm::TaskList>({}, 30s));
}

class UnsentRequestE2e : public ScriptedPeerE2e {
protected:
    // Time-outs that pass within the link's life (4 s), and a link that fills soon.
    static TestCluster::Options short_forwards() {
        auto o = one_node();
        o.binary = VELKD_TESTING_BINARY;
        o.env = {{"VELKD_TEST_FORWARD_TIMEOUT_MS", "1000"}, {"VELKD_TEST_PEER_SEND_BUFFER", "4096"}};
        return o;
    }
    UnsentRequestE2e() : ScriptedPeerE2e(short_forwards()) {}

    std::size_t waits_logged() {
        const std::string line =
            "forwarded request's time-out passed while its peer is silent - waiting on while its link stands";
        const std::string text = log();
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }
};

// The peer reads nothing: a request of some MB fills the link, and a second one waits in the
// link's queue behind it, past its time-out, polled as a sleeper's. The peer drops the link and
// comes back a while later: the second one, dropped unsent, goes out on the new link and is
// answered there.
TEST_F(UnsentRequestE2e, ARequestDroppedUnsentWhileItsSleepingPeerIsPolledGoesOutOnTheNextLink) {
    const Uuid peer = Uuid::parse(peer_id_);
    auto filling = cluster_.typed_client(0);
    auto filler = shell_request("/tmp", "fills-the-link");
    filler.node_id = peer;
    filler.tags = {std::string(std::size_t{2} << 20, 'x')};
    filling->send(filler);
    ASSERT_TRUE(wait_until([&] { return waits_logged() == 1; }, 30s)) << log();

    // Heard once more, so that the second request has its time-out and a poll within the link's life.
    keep_talking();
    auto asking = cluster_.typed_client(0);
    auto queued = shell_request("/tmp", "queued-behind-it");
    queued.node_id = peer;
    asking->send(queued);
    ASSERT_TRUE(wait_until([&] { return waits_logged() == 2; }, 30s)) << log();
    peer_->close();
    ASSERT_TRUE(wait_until([&] { return connected() == 0; }, 30s)) << log();
    // Away past the next poll of the request waiting on it.
    std::this_thread::sleep_for(1s);

    peer_ = hello();
    ASSERT_TRUE(peer_);
    std::optional<pm::ForwardedRequest> again;
    ASSERT_TRUE(wait_until(
        [&] {
            again = read_peer<pm::ForwardedRequest>(*peer_, 1s);
            return again && again->payload.find("queued-behind-it") != std::string::npos;
        },
        20s))
        << "not sent again on the next link" << log();
    send_peer(*peer_, wire::PeerMessage(pm::ForwardedResponse{
                          again->request_id, R"([{"type":"error","message":"served on the next link"}])"}));
    auto answer = asking->next<sm::Error>({}, 30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message, "served on the next link");
}

}  // namespace
}  // namespace velk::test
