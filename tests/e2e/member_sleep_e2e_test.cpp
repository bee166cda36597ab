// Two linked daemons, B naming A as its seed, where B sleeps as a laptop does (SIGSTOP for longer
// than its links live, then SIGCONT) while work is under way between them: what was asked of
// it ends as the asker was told.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ServerMessage::Kind;
using namespace std::chrono_literals;

class MemberSleepE2e : public ::testing::Test {
protected:
    static constexpr int a = 0;
    static constexpr int b = 1;

    // `one_host`: both are dialled at 127.0.0.1, as two daemons of one host, not each at an
    // address of its own.
    void start(const std::vector<std::string>& node_config = {}, const std::map<std::string, std::string>& env = {},
               const std::string& binary = {}, bool one_host = false) {
        TestCluster::Options o;
        o.env = env;
        o.binary = binary;
        o.nodes = 2;
        o.token = kTestToken;
        o.cluster_token = kTestClusterToken;
        o.peers_of = {{}, {a}};
        o.node_config = node_config;
        cluster_ = std::make_unique<TestCluster>(o);
        if (one_host)
            for (int i : {a, b}) cluster_->node(i).peer_host = "127.0.0.1";
        ASSERT_TRUE(cluster_->start_all());
    }
    void TearDown() override {
        if (!cluster_) return;
        for (int i = 0; i < cluster_->size(); ++i)
            if (cluster_->node(i).process && cluster_->process(i).running()) cluster_->process(i).signal(SIGCONT);
    }
    TestCluster::Node& node(int i) { return cluster_->node(i); }
    std::string log(int i) { return cluster_->process(i).stderr_text(); }
    std::unique_ptr<TypedClient> connect(int i) { return cluster_->typed_client(i, "sleep-test"); }
    // B asleep from now on; `woken` wakes it.
    void sleep_b() {
        cluster_->process(b).signal(SIGSTOP);
        slept_at_ = std::chrono::steady_clock::now();
    }
    // B woken once it has slept `length`.
    void wake_b_after(std::chrono::milliseconds length) {
        wait_until([&] { return std::chrono::steady_clock::now() - slept_at_ >= length; }, length + 60s);
        cluster_->process(b).signal(SIGCONT);
        woken_at_ = std::chrono::steady_clock::now();
    }

    std::unique_ptr<TestCluster> cluster_;
    std::chrono::steady_clock::time_point slept_at_, woken_at_;
};

// --- the stop of a node whose peer sleeps ---

// SIGTERM with the only peer asleep: the drain gives up on it within its time, and nothing of
// the link to the sleeper holds the stop beyond that.
TEST_F(MemberSleepE2e, AStopWithItsOnlyPeerAsleepEndsWithTheDrain) {
    start({"drain_timeout_secs = 4"});
    sleep_b();
    cluster_->process(a).signal(SIGTERM);
    const auto status = cluster_->process(a).wait_exit(60s);
    cluster_->process(b).signal(SIGCONT);
    ASSERT_TRUE(status) << log(a);
    const std::string text = log(a);
    const auto drained = text.find("drain complete, shutting down");
    EXPECT_NE(drained, std::string::npos) << text;
    EXPECT_NE(text.find("daemon stopped", drained), std::string::npos) << text;
    // The straggler wait after the drain would have ended the stop 10 s later, with this line.
    EXPECT_EQ(text.find("cluster node tasks still running at shutdown"), std::string::npos) << text;
}

// --- a task move whose target sleeps ---

std::string status_of(const wire::Task& t) { return std::string(wire::wire_name(t.status)); }

class SleepingTargetE2e : public MemberSleepE2e {
protected:
    // Every copy of the task the cluster lists, as "<node>:<status>", asked on A.
    std::vector<std::string> copies(const Uuid& id) {
        std::vector<std::string> out;
        sm::TaskList all;
        wait_until(
            [&] {
                auto listed = ask_node<sm::TaskList>(*cluster_, a,
                                                     wire::ClientMessage(wire::ClientMessage::Kind::ListTasks), 60s);
                all = listed.value_or(sm::TaskList{});
                return listed && all.unreachable_nodes.empty();
            },
            60s);
        for (const auto& t : all.tasks)
            if (t.id == id) out.push_back((t.node_id == node(a).id ? "a:" : "b:") + status_of(t));
        std::sort(out.begin(), out.end());
        return out;
    }
    wire::ServerMessage move(const Uuid& id, const Uuid& op = Uuid::new_v4()) {
        auto c = connect(a);
        return move_on(*c, id, op);
    }
    wire::ServerMessage move_on(TypedClient& c, const Uuid& id, const Uuid& op) {
        cm::MoveTask m;
        m.operation_id = op;
        m.task_id = id;
        m.source_node_id = node(a).id.to_string();
        m.target_node_id = node(b).id.to_string();
        m.destination_working_dir = node(b).dir->path().string();
        c.send(m);
        auto reply = c.next_matching(
            [](const wire::ServerMessage& r) {
                return r.kind() == K::TaskMoved || r.kind() == K::TaskMoveFailed || r.kind() == K::Error;
            },
            120s);
        EXPECT_TRUE(reply);
        return reply.value_or(wire::ServerMessage());
    }
};

// A asks B, asleep since just before the move, to stage the task: the move fails once the stage
// is given up, with the task back on A. B, woken, may read the stage that waited on its link: it
// takes no copy, and the task is held once, on A, pending, also 20 s after the wake, and moves
// when asked again.
TEST_F(SleepingTargetE2e, AMoveToASleepingTargetLeavesTheTaskOncePendingOnItsSource) {
    // B says when it stages a task.
    start({}, {{"SPDLOG_LEVEL", "info,velk_daemon::tasks::move=debug"}});
    auto creator = connect(a);
    creator->send(never_due_task("sleeps-through-its-move", "true", node(a).dir->path()));
    auto created = creator->next<sm::TaskCreated>({}, 30s);
    ASSERT_TRUE(created);
    const Uuid id = created->task.id;
    ASSERT_EQ(copies(id), std::vector<std::string>{"a:pending"});

    sleep_b();
    const Uuid op = Uuid::new_v4();
    const auto failed = move(id, op);
    const auto mark = log(b).size();
    wake_b_after(35s);
    ASSERT_EQ(failed.kind(), K::TaskMoveFailed) << wire::serialize_server_message(failed);
    const std::string message = failed.get_if<sm::TaskMoveFailed>()->message;
    EXPECT_EQ(message.rfind("destination rejected task move; source restored", 0), 0u) << message;
    // A has B drop whatever it staged once B answers; B serves the steps of one move one at a
    // time, so a stage it read on waking is over by then. B may not have read the stage at all:
    // the reset of its link can throw away what it had not read yet.
    ASSERT_TRUE(wait_until(
        [&] {
            return log(a).find("task move target cleaned up after its failed stage operation_id=" + op.to_string()) !=
                   std::string::npos;
        },
        90s))
        << log(a);
    EXPECT_EQ(log(b).find("task move staged in the journal operation_id=" + op.to_string(), mark), std::string::npos)
        << "B took a copy of a task whose move had failed" << log(b);

    ASSERT_TRUE(cluster_->wait_linked());
    EXPECT_EQ(copies(id), std::vector<std::string>{"a:pending"}) << log(a) << log(b);
    // Where a late step of the failed move would have left it by now.
    wait_until([&] { return std::chrono::steady_clock::now() - woken_at_ >= 20s; }, 60s);
    EXPECT_EQ(copies(id), std::vector<std::string>{"a:pending"}) << log(a) << log(b);
    const auto moved = move(id);
    EXPECT_EQ(moved.kind(), K::TaskMoved) << wire::serialize_server_message(moved);
    EXPECT_EQ(copies(id), std::vector<std::string>{"b:pending"});
}

// The same move, B the only one to dial, with what may differ around it: whether B lists the
// task (asking A for it) before it sleeps, whether the client's connection to A was opened before
// the sleep, and whether both are dialled at one address. However the move is answered, it ends
// with one copy of the task, as told: pending on A when it failed, on B when it moved; also 20 s
// after the wake. The one address decides it: A finds its own in the peer list B shares, dials
// nobody, and with B asleep has no member linked; the undoing of the stage on A itself was then
// refused as needing a cluster, and the task stayed parked on A for good.
struct MoveShape {
    const char* name;
    bool b_lists_task;
    bool asked_before_sleep;
    bool one_host;
};
void PrintTo(const MoveShape& c, std::ostream* os) { *os << c.name; }

class SleepingTargetShapesE2e : public SleepingTargetE2e, public ::testing::WithParamInterface<MoveShape> {};

TEST_P(SleepingTargetShapesE2e, AMoveToASleepingTargetEndsWithOneCopyAsTold) {
    const auto& shape = GetParam();
    start({}, {}, {}, shape.one_host);
    auto creator = connect(a);
    creator->send(never_due_task("sleeps-through-its-move", "true", node(a).dir->path()));
    auto created = creator->next<sm::TaskCreated>({}, 30s);
    ASSERT_TRUE(created);
    const Uuid id = created->task.id;
    ASSERT_EQ(copies(id), std::vector<std::string>{"a:pending"});
    if (shape.b_lists_task)
        ASSERT_TRUE(wait_until(
            [&] {
                auto listed = ask_node<sm::TaskList>(*cluster_, b,
                                                     wire::ClientMessage(wire::ClientMessage::Kind::ListTasks), 60s);
                return listed && std::any_of(listed->tasks.begin(), listed->tasks.end(),
                                             [&](const wire::Task& t) { return t.id == id; });
            },
            60s));
    auto mover = shape.asked_before_sleep ? connect(a) : nullptr;
    if (mover) ASSERT_TRUE(mover->next<sm::SessionList>());

    sleep_b();
    if (!mover) mover = connect(a);
    const auto answer = move_on(*mover, id, Uuid::new_v4());
    wake_b_after(35s);
    ASSERT_TRUE(answer.kind() == K::TaskMoved || answer.kind() == K::TaskMoveFailed)
        << wire::serialize_server_message(answer);
    const auto told =
        answer.kind() == K::TaskMoved ? std::vector<std::string>{"b:pending"} : std::vector<std::string>{"a:pending"};
    ASSERT_TRUE(cluster_->wait_linked());
    EXPECT_EQ(copies(id), told) << wire::serialize_server_message(answer) << log(a) << log(b);
    // Where a late step of the move would have left it by now.
    wait_until([&] { return std::chrono::steady_clock::now() - woken_at_ >= 20s; }, 60s);
    EXPECT_EQ(copies(id), told) << wire::serialize_server_message(answer) << log(a) << log(b);
    if (answer.kind() == K::TaskMoved) return;
    // Nothing of the failed move holds it.
    const auto moved = move(id);
    EXPECT_EQ(moved.kind(), K::TaskMoved) << wire::serialize_server_message(moved);
    EXPECT_EQ(copies(id), std::vector<std::string>{"b:pending"});
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SleepingTargetShapesE2e,
    ::testing::Values(MoveShape{"Plain", false, false, false}, MoveShape{"BListsIt", true, false, false},
                      MoveShape{"AskedBefore", false, true, false}, MoveShape{"OneHost", false, false, true},
                      MoveShape{"BListsItAskedBefore", true, true, false},
                      MoveShape{"BListsItOneHost", true, false, true},
                      MoveShape{"AskedBeforeOneHost", false, true, true}, MoveShape{"All", true, true, true}),
    [](const ::testing::TestParamInfo<MoveShape>& info) { return std::string(info.param.name); });

// --- B's tasks, listed on A while B sleeps ---

// A task running on B, made and started through A: while B sleeps, every look at A's listing
// has it as last heard of (running), with B named as not answering, as B's sessions stay listed
// from their copies; once B is back its own answer lists it.
TEST_F(MemberSleepE2e, ASleepingMembersTasksStayListedAsLastHeardOf) {
    start();
    auto c = connect(a);
    auto create = never_due_task("runs-on-b", "sleep 600", node(b).dir->path());
    create.node_id = node(b).id.to_string();
    c->send(create);
    auto created = c->next<sm::TaskCreated>({}, 30s);
    ASSERT_TRUE(created);
    const Uuid id = created->task.id;
    c->send(cm::TriggerTask{id, node(b).id.to_string()});
    // The task as A lists it, and whether B answered the listing.
    auto listed = [&](bool& b_answered) -> std::optional<wire::Task> {
        auto list =
            ask_node<sm::TaskList>(*cluster_, a, wire::ClientMessage(wire::ClientMessage::Kind::ListTasks), 60s);
        b_answered = list && list->unreachable_nodes.empty();
        if (!list) return std::nullopt;
        for (const auto& t : list->tasks)
            if (t.id == id) return t;
        return std::nullopt;
    };
    bool answered = false;
    ASSERT_TRUE(wait_until(
        [&] {
            auto t = listed(answered);
            return t && t->status == wire::TaskStatus::Running;
        },
        60s));

    const std::string dead = "closing it as dead peer=" + node(b).id.to_string();
    const auto mark = log(a).size();
    sleep_b();
    // Looks while B's link stands, silent, and after A closed it as dead.
    int after_dead = 0;
    while (after_dead < 3) {
        if (log(a).find(dead, mark) != std::string::npos) ++after_dead;
        const auto t = listed(answered);
        ASSERT_TRUE(t) << "a look at A's tasks lacks B's while B sleeps" << log(a);
        EXPECT_EQ(t->status, wire::TaskStatus::Running);
        EXPECT_EQ(t->node_id, node(b).id);
        ASSERT_LT(std::chrono::steady_clock::now() - slept_at_, 60s) << "A never closed B's link" << log(a);
    }
    EXPECT_FALSE(answered) << "B, asleep, answered";
    wake_b_after(10s);
    ASSERT_TRUE(cluster_->wait_linked());
    ASSERT_TRUE(wait_until([&] { return listed(answered) && answered; }, 60s));
    c->send(cm::CancelTask{id, node(b).id.to_string()});
}

// --- a request forwarded to B while it sleeps ---

// A new session asked of B through A while B sleeps is answered as failed; when B wakes and
// reads the request on the link A gave up, it does not make the session after all.
TEST_F(MemberSleepE2e, ARequestAnsweredAsFailedIsNotCarriedOutOnWaking) {
    start();
    const std::string dead = "closing it as dead peer=" + node(b).id.to_string();
    const auto mark = log(a).size();
    sleep_b();
    auto asker = connect(a);
    auto asked = shell_request(node(b).dir->path(), "asked-while-asleep");
    asked.node_id = node(b).id;
    asker->send(asked);
    auto failed = asker->next_matching(
        [](const wire::ServerMessage& m) { return m.kind() == K::Error || m.kind() == K::SessionCreated; }, 90s);
    ASSERT_TRUE(failed);
    ASSERT_EQ(failed->kind(), K::Error) << wire::serialize_server_message(*failed);
    EXPECT_NE(log(a).find(dead, mark), std::string::npos) << log(a);
    wake_b_after(10s);
    ASSERT_TRUE(cluster_->wait_linked());
    const std::string dropped = "forwarded request read on a link its peer has given up - not served";
    auto made = [&] {
        for (int i : {a, b}) {
            auto list = ask_node<sm::SessionList>(*cluster_, i,
                                                  wire::ClientMessage(wire::ClientMessage::Kind::ListSessions), 20s);
            if (list && std::any_of(list->sessions.begin(), list->sessions.end(),
                                    [](const wire::SessionInfo& s) { return s.name == "asked-while-asleep"; }))
                return true;
        }
        return false;
    };
    // The link that came back serves what is asked on it: what B read on the one A gave up is
    // dropped, or under way, by then.
    auto again = connect(a);
    auto next = shell_request(node(b).dir->path(), "asked-awake");
    next.node_id = node(b).id;
    again->send(next);
    EXPECT_TRUE(created_session(*again, "asked-awake"));
    // B says it dropped the request when it read it; but the reset of its link can throw away
    // what it had not read yet, and then nothing is said: a session made for it shows meanwhile.
    wait_until([&] { return made() || log(b).find(dropped) != std::string::npos; }, 30s);
    EXPECT_FALSE(made()) << "told it failed, the session was made" << log(b);
}

// A new session asked of B through A, with a forward time-out (1.5 s) shorter than the link's
// life (4 s): B sleeps past the time-out, within the link's life, or past it. Whatever A answers
// is what happened: a session it reports made is on B and stays; one it reports failed is never
// made, also once B has served a later request on the link.
TEST_F(MemberSleepE2e, ARequestToASleeperEndsAsTheAskerWasToldWhateverTheSleepsLength) {
    start({}, {{"VELKD_TEST_FORWARD_TIMEOUT_MS", "1500"}}, VELKD_TESTING_BINARY);
    auto listed_on_b = [&](const std::string& name) {
        auto list =
            ask_node<sm::SessionList>(*cluster_, b, wire::ClientMessage(wire::ClientMessage::Kind::ListSessions), 20s);
        return list && std::any_of(list->sessions.begin(), list->sessions.end(),
                                   [&](const wire::SessionInfo& s) { return s.name == name; });
    };
    for (const auto sleep : {2500ms, 8000ms}) {
        const std::string name = "asked-asleep-" + std::to_string(sleep.count()) + "ms";
        SCOPED_TRACE(name);
        auto asker = connect(a);
        auto asked = shell_request(node(b).dir->path(), name);
        asked.node_id = node(b).id;
        sleep_b();
        asker->send(asked);
        wake_b_after(sleep);
        auto answer = asker->next_matching(
            [&](const wire::ServerMessage& m) {
                const auto* created = m.get_if<sm::SessionCreated>();
                return m.kind() == K::Error || (created && created->session.name == name);
            },
            90s);
        ASSERT_TRUE(answer);
        ASSERT_TRUE(cluster_->wait_linked());
        // B serves a later request on the link: what it read before is under way or dropped.
        auto later = connect(a);
        auto next = shell_request(node(b).dir->path(), "after-" + name);
        next.node_id = node(b).id;
        later->send(next);
        ASSERT_TRUE(created_session(*later, "after-" + name)) << log(a) << log(b);
        if (answer->kind() == K::SessionCreated) {
            EXPECT_TRUE(listed_on_b(name)) << log(b);
            continue;
        }
        EXPECT_NE(answer->get_if<sm::Error>()->message.find("timed out"), std::string::npos)
            << wire::serialize_server_message(*answer);
        EXPECT_FALSE(wait_until([&] { return listed_on_b(name); }, 5s))
            << "told it failed, the session was made" << log(b);
    }
}

// --- a terminal followed through A while its owner B sleeps ---

// "tick N" lines in the text, in order.
std::vector<int> ticks_in(const std::string& text) {
    std::vector<int> out;
    for (auto at = text.find("tick "); at != std::string::npos; at = text.find("tick ", at + 5)) {
        std::size_t end = at + 5;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end > at + 5 && end < text.size() && (text[end] == '\r' || text[end] == '\n'))
            out.push_back(std::stoi(text.substr(at + 5, end - at - 5)));
    }
    return out;
}

// A's client holds a subscription to a session that B runs; B sleeps past its link's life and
// wakes. The held subscription delivers again, going on from the last tick it had: nothing
// missing, nothing twice.
TEST_F(MemberSleepE2e, AHeldSubscriptionResumesOnceItsOwnerWakes) {
    start();
    auto owner = connect(b);
    const Uuid id = new_shell(*owner, node(b).dir->path(), "ticker");
    ASSERT_FALSE(id.is_nil());
    ASSERT_TRUE(claim(*owner, id));
    type_into(*owner, id, "i=0; while :; do echo \"tick $i\"; i=$((i+1)); sleep 0.2; done\n");
    ASSERT_TRUE(wait_until([&] { return session_listed(*cluster_, a, id, 10s); }, 60s));

    auto follower = connect(a);
    ASSERT_TRUE(subscribe(*follower, id));
    std::string seen;
    ASSERT_TRUE(output_contains(*follower, id, "tick 5\r", seen, 60s)) << seen;
    const std::string dead = "closing it as dead peer=" + node(b).id.to_string();
    const auto mark = log(a).size();
    sleep_b();
    ASSERT_TRUE(wait_until([&] { return log(a).find(dead, mark) != std::string::npos; }, 60s)) << log(a);
    // What came on before the link was given up.
    output_contains(*follower, id, "never printed", seen, 2s);
    wake_b_after(10s);
    ASSERT_TRUE(cluster_->wait_linked());
    const int before = ticks_in(seen).empty() ? 0 : ticks_in(seen).back();
    const std::string later = "tick " + std::to_string(before + 20) + "\r";
    EXPECT_TRUE(output_contains(*follower, id, later, seen, 60s))
        << "the held subscription stayed silent" << log(a) << log(b);
    const auto ticks = ticks_in(seen);
    ASSERT_FALSE(ticks.empty());
    for (std::size_t i = 1; i < ticks.size(); ++i)
        EXPECT_EQ(ticks[i], ticks[i - 1] + 1) << "after tick " << ticks[i - 1] << ": " << testing::PrintToString(ticks);
    kill_session(*owner, id);
}

// --- keystrokes typed through A into a terminal B runs while B sleeps ---

// A typist on A holds the claim of a shell on B, and B sleeps. A closes the link as dead within
// a few seconds. A line typed once B has missed its beats (the link still up) or once the link
// is gone is answered with an error and never written, also once B is back; one typed the moment
// B fell asleep went out before anything was amiss, and is written when B wakes (or answered
// likewise). Nothing is lost in silence, and a line typed once B is back is written.
TEST_F(MemberSleepE2e, AKeystrokeIntoASleepersTerminalIsAnsweredOrWrittenInOrder) {
    start();
    auto owner = connect(b);
    const Uuid id = new_shell(*owner, node(b).dir->path(), "typed-asleep");
    ASSERT_FALSE(id.is_nil());
    ASSERT_TRUE(wait_until([&] { return session_listed(*cluster_, a, id, 10s); }, 60s));
    auto typist = connect(a);
    ASSERT_TRUE(claim(*typist, id));
    // What the shell runs prints m<N+100>: the terminal's echo of the line alone never holds it.
    auto line = [](int n) { return "echo m$((" + std::to_string(n) + "+100))\r"; };
    auto printed = [](int n) { return "m" + std::to_string(n + 100); };
    std::string seen;
    ASSERT_TRUE(subscribe(*owner, id));
    type_into(*typist, id, line(0));
    ASSERT_TRUE(output_contains(*owner, id, printed(0), seen, 30s)) << seen;

    const std::string dead = "closing it as dead peer=" + node(b).id.to_string();
    const auto mark = log(a).size();
    sleep_b();
    std::vector<std::string> refusals;
    auto collect = [&](std::chrono::milliseconds window) {
        while (auto m = typist->next_matching(
                   [](const wire::ServerMessage& m) { return m.kind() == K::Error || m.kind() == K::SessionUnknown; },
                   window))
            refusals.push_back(wire::serialize_server_message(*m));
    };
    const std::vector<std::pair<int, std::chrono::milliseconds>> typed = {{1, 300ms}, {2, 2500ms}, {3, 12s}};
    for (const auto& [n, after] : typed) {
        wait_until([&] { return std::chrono::steady_clock::now() - slept_at_ >= after; }, 60s);
        type_into(*typist, id, line(n));
    }
    ASSERT_TRUE(wait_until([&] { return log(a).find(dead, mark) != std::string::npos; }, 60s)) << log(a);
    // The README's figure: a second or so past three missed beats, not the wedge detector's 25 s.
    EXPECT_LT(std::chrono::steady_clock::now() - slept_at_, 15s);
    collect(12s);
    wake_b_after(30s);
    ASSERT_TRUE(cluster_->wait_linked());
    collect(2s);
    type_into(*typist, id, line(9));
    EXPECT_TRUE(output_contains(*owner, id, printed(9), seen, 30s)) << seen << log(a) << log(b);
    // What B may still take of the link A gave up has been read by then.
    output_contains(*owner, id, "never printed", seen, 3s);
    const bool first_written = seen.find(printed(1)) != std::string::npos;
    EXPECT_EQ(seen.find(printed(2)), std::string::npos) << "a line answered as failed was written: " << seen;
    EXPECT_EQ(seen.find(printed(3)), std::string::npos) << "a line answered as failed was written: " << seen;
    EXPECT_EQ(refusals.size(), first_written ? 2u : 3u) << testing::PrintToString(refusals) << seen;
    for (const auto& r : refusals) EXPECT_NE(r.find("\"type\":\"error\""), std::string::npos) << r;
    if (first_written) EXPECT_LT(seen.find(printed(1)), seen.find(printed(9))) << seen;
    kill_session(*owner, id);
}

}  // namespace
}  // namespace velk::test
