// Sessions started in bursts through node A on node B. Each answer and the news of the change it
// made go back over B's queue to A: at its own size no burst fills it, so every request is
// answered over a link that stays. At a size small enough to fill, B cuts the link when a change
// finds no room, and what was on its way over the cut link either way (answers and requests still
// queued, frames written but not read yet) reaches the other side all the same. Every request
// that went out is answered with its session, and every session B made is told to the client
// that asked for it. Whether B's writer falls behind by itself depends on how the host shares its
// processors between the two, so A stops reading for a moment in each burst, once B has the burst
// to answer; and whether B's queue fills then depends on how much the link's kernel buffers hold,
// so those carrying the answers are held small.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "e2e/cluster_steps.hpp"
#include "e2e/shared_cluster.hpp"
#include "support/cluster_fixture.hpp"
#include "support/typed_client.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace sm = wire::server_message;

constexpr int kA = 0;
constexpr int kB = 1;
// The bytes of the link's kernel buffers (the kernel doubles them for its bookkeeping): B's send
// buffer and A's receive buffer hold a small part of a burst's answers, B's receive buffer a whole
// burst of requests. A's is not as small as B's: at that size the kernel kept its window shut for
// seconds with nothing left unread, until B's answers waiting on it timed out.
constexpr const char* kAnswerSendBuffer = "8192";
constexpr const char* kAnswerReceiveBuffer = "65536";
constexpr const char* kRequestBuffer = "2097152";
// Fewer than a request to B takes (some 400 bytes with its names and ids).
constexpr std::size_t kRequestBytes = 300;

std::size_t count(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// A new_session of a structured session named `name` on node `on` (which starts no process
// until its first turn).
wire::client_message::NewSession new_session_on(const TestCluster::Node& on, const std::string& name) {
    wire::client_message::NewSession m;
    m.mode = wire::SessionMode::Sdk;
    m.working_dir = on.dir->path().string();
    m.node_id = on.id;
    m.name = name;
    return m;
}

// The next session_created or error `c` is told, of any session (nothing within `wait`).
std::optional<wire::ServerMessage> next_answer_on(TypedClient& c, std::chrono::seconds wait) {
    return c.next_matching(
        [](const wire::ServerMessage& m) {
            return m.kind() == wire::ServerMessage::Kind::SessionCreated ||
                   m.kind() == wire::ServerMessage::Kind::Error;
        },
        wait);
}

// The bytes that came to `to` from `from` and wait unread at `to`, as /proc/net/tcp tells them: the
// receive queues of the connections that came in on the peer port of `to`, and of those going to
// the peer port of `from`.
std::size_t unread_at(const TestCluster::Node& to, const TestCluster::Node& from) {
    return tcp_unread_bytes([&](int local, int remote) { return local == to.peer_port || remote == from.peer_port; });
}

// The sessions node i lists.
std::optional<sm::SessionList> sessions_listed(TestCluster& cluster, int i) {
    return ask_node<sm::SessionList>(cluster, i, wire::ClientMessage(wire::ClientMessage::Kind::ListSessions), 30s);
}

// The sessions node i lists as its own.
std::set<Uuid> sessions_owned(TestCluster& cluster, int i) {
    const auto list = sessions_listed(cluster, i);
    std::set<Uuid> ids;
    if (!list) return ids;
    for (const auto& s : list->sessions)
        if (s.node_id == cluster.node(i).id) ids.insert(s.id);
    return ids;
}

// Resets every established connection to or from either port, as a network that drops them
// makes them end (`ss -K`, for root on a kernel that allows it).
void reset_connections(int port_a, int port_b) {
    const std::string a = std::to_string(port_a), b = std::to_string(port_b);
    const std::string cmd = "ss -K -H -t state established '( sport = :" + a + " or dport = :" + a +
                            " or sport = :" + b + " or dport = :" + b + " )' > /dev/null 2>&1";
    (void)std::system(cmd.c_str());
}

class PeerAnswersE2e : public SharedClusterTest<PeerAnswersE2e> {
protected:
    static void SetUpTestSuite() {
        auto o = shared_options();
        o.nodes = 2;
        o.binary = VELKD_TESTING_BINARY;
        cluster_ = new TestCluster(o);
        // Only B's queues are small: the link B cuts is the one that carries the answers. A sends
        // B every request at once, as it would keep no more than B's answers fit waiting on them.
        // The link's kernel buffers from B to A are small, whichever of the two dialled: grown to
        // the size of a burst's answers, they took them all while A was stopped, and B's queue
        // never filled. B's receive buffer takes a whole burst's requests while B is stopped.
        cluster_->start(kB, {{"VELKD_TEST_PEER_QUEUE_CAPACITY", "64"},
                             {"VELKD_TEST_PEER_SEND_BUFFER", kAnswerSendBuffer},
                             {"VELKD_TEST_PEER_RECEIVE_BUFFER", kRequestBuffer}});
        cluster_->start(kA, {{"VELKD_TEST_FORWARDS_IN_FLIGHT", "100000"},
                             {"VELKD_TEST_PEER_RECEIVE_BUFFER", kAnswerReceiveBuffer}});
        ASSERT_TRUE(cluster_->wait_healthy(kB) && cluster_->wait_healthy(kA) && cluster_->wait_linked());
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << cluster_->logs();
    }

    // Sends `n` requests through A (on `a`) for B, named `head` and their number, so that B's
    // answers fill its queue; whether B cut the link then. B is stopped while A sends them on,
    // until nearly all of them wait at B; then A is stopped until B cut the link while answering
    // them. Each stop is far shorter than the silence that has a link closed as dead (four
    // seconds): B's counts from its start, sending included, which a busy host makes slow; past
    // it, A closed the link and failed every request on it as timed out.
    static bool burst_that_fills(TypedClient& a, const std::string& head, std::size_t n) {
        constexpr auto kStopFor = 2s;
        const std::string cut = "critical broadcast message dropped: peer outbound channel full";
        auto& b = *node(kB).process;
        const auto cuts_before = count(b.stderr_text(), cut);
        b.signal(SIGSTOP);
        const auto go_on_at = std::chrono::steady_clock::now() + kStopFor;
        bool b_stopped = true;
        auto go_on = [&] {
            if (b_stopped) b.signal(SIGCONT);
            b_stopped = false;
        };
        for (std::size_t i = 0; i < n; ++i) {
            if (std::chrono::steady_clock::now() >= go_on_at) go_on();
            a.send(new_session_on(node(kB), head + std::to_string(i)));
        }
        if (b_stopped)
            wait_until([&] { return unread_at(node(kB), node(kA)) >= n * kRequestBytes; },
                       std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                         go_on_at - std::chrono::steady_clock::now())));
        node(kA).process->signal(SIGSTOP);
        go_on();
        const bool cut_now = wait_until([&] { return count(b.stderr_text(), cut) > cuts_before; }, 2s);
        node(kA).process->signal(SIGCONT);
        return cut_now;
    }
};

TEST_F(PeerAnswersE2e, AnswersOnTheirWayOverALinkThatIsCutReachTheAsker) {
    // Each burst cuts the link: a cut finds answers on their way in each one.
    constexpr int kBursts = 3;
    constexpr std::size_t kSessions = 600;
    auto a = connect_typed(kA, "pipeliner");
    ASSERT_TRUE(a->next<sm::SessionList>());
    const std::string head = "burst-";
    std::set<Uuid> told;
    std::map<std::string, std::size_t> errors;
    std::size_t twice = 0;
    // Each session_created or error the asker gets; nothing when none comes within `wait`.
    auto next_answer = [&](std::chrono::seconds wait) {
        auto m = next_answer_on(*a, wait);
        if (!m) return false;
        if (const auto* created = m->get_if<sm::SessionCreated>()) twice += !told.insert(created->session.id).second;
        if (const auto* error = m->get_if<sm::Error>()) ++errors[error->message];
        return true;
    };
    int cut_bursts = 0;
    for (int burst = 0; burst < kBursts; ++burst) {
        ASSERT_TRUE(cluster_->wait_linked());
        const bool was_cut = burst_that_fills(*a, head, kSessions);
        EXPECT_TRUE(was_cut) << "burst " << burst << " did not fill the link";
        cut_bursts += was_cut;
        // Each request is answered (an error for one that went out while B was not linked).
        for (std::size_t answered = 0; answered < kSessions; ++answered)
            ASSERT_TRUE(next_answer(60s)) << answered << " of " << kSessions << " answered in burst " << burst;
    }

    // Every session B made is told to the asker, as the answer or as news of it.
    ASSERT_TRUE(cluster_->wait_linked());
    const auto sessions = sessions_listed(*cluster_, kB);
    ASSERT_TRUE(sessions);
    std::vector<Uuid> made;
    for (const auto& s : sessions->sessions)
        if (s.node_id == node(kB).id) made.push_back(s.id);
    auto untold = [&] {
        return std::count_if(made.begin(), made.end(), [&](const Uuid& id) { return !told.contains(id); });
    };
    while (untold() > 0 && next_answer(30s)) {
    }
    for (const auto& id : made)
        EXPECT_TRUE(told.contains(id)) << id.to_string() << " was made on B but its asker was not told";
    EXPECT_EQ(made.size(), told.size());
    EXPECT_EQ(twice, 0u);
    // A request that went out is answered with its session: the only errors are the refusals of
    // those made while B was not linked, which are never sent.
    const std::string b_id = node(kB).id.to_string();
    const std::set<std::string> refusals = {
        "target node is not a connected cluster peer", "failed to forward session to peer: peer not connected: " + b_id,
        "failed to forward session to peer: peer " + b_id + " send failed: peer outbound channel closed"};
    for (const auto& [message, n] : errors)
        if (!refusals.contains(message)) ADD_FAILURE() << n << " answered: " << message;
    std::cerr << made.size() << " of " << kBursts * kSessions << " made and told in " << kBursts << " bursts, "
              << cut_bursts << " cut\n";
}

// One burst of 2,000 through A for B, cut as above: each request is answered once and makes at
// most one session, however the answers and the requests were split over the links.
TEST_F(PeerAnswersE2e, TwoThousandPipelinedRequestsOverALinkThatIsCutAreEachAnsweredOnce) {
    constexpr std::size_t kSessions = 2000;
    ASSERT_TRUE(cluster_->wait_linked());
    // B's sessions, made by this burst only when the cluster served other tests before.
    const auto earlier = sessions_owned(*cluster_, kB);
    auto a = connect_typed(kA, "once");
    ASSERT_TRUE(a->next<sm::SessionList>());
    const std::string head = "once-";
    const bool was_cut = burst_that_fills(*a, head, kSessions);
    EXPECT_TRUE(was_cut) << "the burst did not fill the link";

    std::map<Uuid, std::size_t> told;  // session -> times told
    std::map<std::string, std::size_t> errors;
    auto next_answer = [&](std::chrono::seconds wait) {
        auto m = next_answer_on(*a, wait);
        if (!m) return false;
        if (const auto* created = m->get_if<sm::SessionCreated>()) ++told[created->session.id];
        if (const auto* error = m->get_if<sm::Error>()) ++errors[error->message];
        return true;
    };
    for (std::size_t answered = 0; answered < kSessions; ++answered)
        ASSERT_TRUE(next_answer(60s)) << answered << " of " << kSessions << " answered";
    // B made one session for each request told of one, and none for a refused one.
    ASSERT_TRUE(cluster_->wait_linked());
    std::set<Uuid> made;
    for (const auto& id : sessions_owned(*cluster_, kB))
        if (!earlier.contains(id)) made.insert(id);
    // News of a session may come after the answers that were refusals.
    auto untold = [&] {
        return std::count_if(made.begin(), made.end(), [&](const Uuid& id) { return !told.contains(id); });
    };
    while (untold() > 0 && next_answer(30s)) {
    }
    for (const auto& [id, n] : told) EXPECT_EQ(n, 1u) << id.to_string() << " told " << n << " times";
    const std::string b_id = node(kB).id.to_string();
    const std::set<std::string> refusals = {
        "target node is not a connected cluster peer", "failed to forward session to peer: peer not connected: " + b_id,
        "failed to forward session to peer: peer " + b_id + " send failed: peer outbound channel closed"};
    std::size_t refused = 0;
    for (const auto& [message, n] : errors) {
        if (!refusals.contains(message)) ADD_FAILURE() << n << " answered: " << message;
        refused += n;
    }

    for (const auto& id : made)
        EXPECT_TRUE(told.contains(id)) << id.to_string() << " was made on B but its asker was not told";
    EXPECT_EQ(made.size() + refused, kSessions);
    std::cerr << made.size() << " of " << kSessions << " made, " << refused << " refused, link "
              << (was_cut ? "cut" : "not cut") << "\n";
}

class PipelinedForwardsE2e : public SharedClusterTest<PipelinedForwardsE2e> {
protected:
    static void SetUpTestSuite() { start_led_pair(); }
    void TearDown() override {
        if (HasFailure()) std::cerr << cluster_->logs();
    }
};

TEST_F(PipelinedForwardsE2e, ThousandsOfRequestsSentAtOnceForAnotherNodeAreAllAnsweredOverALinkThatStays) {
    constexpr std::size_t kSessions = 3000;
    const std::string cut = "peer disconnected for overload";
    const auto cuts_before = count(cluster_->logs(), cut);
    auto a = connect_typed(kA, "pipeliner");
    ASSERT_TRUE(a->next<sm::SessionList>());
    const std::string head = "pipelined-";
    for (std::size_t i = 0; i < kSessions; ++i) a->send(new_session_on(node(kB), head + std::to_string(i)));

    std::set<std::string> told;
    for (std::size_t answered = 0; answered < kSessions; ++answered) {
        auto m = next_answer_on(*a, 60s);
        ASSERT_TRUE(m) << answered << " of " << kSessions << " answered";
        const auto* error = m->get_if<sm::Error>();
        ASSERT_FALSE(error) << "after " << answered << " answers: " << error->message;
        const auto& session = m->get_if<sm::SessionCreated>()->session;
        EXPECT_EQ(session.node_id, node(kB).id);
        EXPECT_TRUE(told.insert(session.name.value_or("")).second) << "told twice of " << session.name.value_or("");
    }
    EXPECT_EQ(count(cluster_->logs(), cut), cuts_before) << "the link was cut";

    // B holds each session once.
    const auto list = sessions_listed(*cluster_, kB);
    ASSERT_TRUE(list);
    std::size_t on_b = 0;
    for (const auto& s : list->sessions) on_b += told.contains(s.name.value_or(""));
    EXPECT_EQ(on_b, kSessions);
}

// 1,500 sent at once through A for B, with the link between them cut (each of its connections
// reset, as a network that drops them does) while the answers come, three times: in each run the
// answers are as many as the requests, each session B made is told once to the asker, and only a
// request B never had is refused. What was on its way when the link went is lost, answers B had
// written included, and B offers those again on the next link.
TEST_F(PipelinedForwardsE2e, FifteenHundredRequestsThroughALinkThatIsCutAreEachAnsweredOnceInEachOfThreeRuns) {
    constexpr std::size_t kSessions = 1500;
    const std::string b_id = node(kB).id.to_string();
    const std::set<std::string> refusals = {
        "target node is not a connected cluster peer", "failed to forward session to peer: peer not connected: " + b_id,
        "failed to forward session to peer: peer " + b_id + " send failed: peer outbound channel closed",
        // It went out on the link that was cut, and B never read it.
        "failed to forward session to peer: peer disconnected before responding"};
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_TRUE(cluster_->wait_linked());
        const auto earlier = sessions_owned(*cluster_, kB);
        const std::string head = "cut-" + std::to_string(run) + "-";
        auto a = connect_typed(kA, head);
        ASSERT_TRUE(a->next<sm::SessionList>());
        for (std::size_t i = 0; i < kSessions; ++i) a->send(new_session_on(node(kB), head + std::to_string(i)));
        std::map<Uuid, std::size_t> told;
        std::map<std::string, std::size_t> errors;
        std::size_t answers = 0;
        auto next_answer = [&](std::chrono::seconds wait) {
            auto m = next_answer_on(*a, wait);
            if (!m) return false;
            ++answers;
            if (const auto* created = m->get_if<sm::SessionCreated>()) ++told[created->session.id];
            if (const auto* error = m->get_if<sm::Error>()) ++errors[error->message];
            return true;
        };
        // Cut once the answers flow, with many of them and of the requests still on their way.
        for (std::size_t i = 0; i < 200; ++i) ASSERT_TRUE(next_answer(60s)) << i << " answered before the cut";
        const auto a_log = node(kA).process->stderr_text().size();
        reset_connections(node(kA).peer_port, node(kB).peer_port);
        if (!wait_until(
                [&] { return node(kA).process->stderr_text().find("peer disconnected", a_log) != std::string::npos; },
                15s))
            GTEST_SKIP() << "no connection can be reset here (ss -K needs the right and the kernel's support)";
        while (answers < kSessions) ASSERT_TRUE(next_answer(60s)) << answers << " of " << kSessions << " answered";
        ASSERT_TRUE(cluster_->wait_linked());
        std::set<Uuid> made;
        for (const auto& id : sessions_owned(*cluster_, kB))
            if (!earlier.contains(id)) made.insert(id);
        // A second answer to any request would be on its way by now; one more round trip lets it come.
        a->send(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
        ASSERT_TRUE(a->next<sm::SessionList>({}, 60s));
        while (next_answer(1s)) {
        }
        EXPECT_EQ(answers, kSessions);
        std::size_t refused = 0;
        for (const auto& [message, n] : errors) {
            if (!refusals.contains(message)) ADD_FAILURE() << n << " answered: " << message;
            refused += n;
        }
        for (const auto& [id, n] : told) EXPECT_EQ(n, 1u) << id.to_string() << " told " << n << " times";
        for (const auto& id : made)
            EXPECT_TRUE(told.contains(id)) << id.to_string() << " was made on B but its asker was not told";
        // No session both made and refused.
        EXPECT_EQ(made.size() + refused, kSessions);
        std::cerr << made.size() << " of " << kSessions << " made, " << refused << " refused\n";
    }
}

}  // namespace
}  // namespace velk::test
