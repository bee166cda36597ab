// 1,500 new sessions for B asked at once through A, whatever befalls the link meanwhile: A or B
// frozen (SIGSTOP) 0.3 s in for longer than the link lives, or the link's connections reset,
// with A and B dialling each other or only one of them dialling. Each request is answered once,
// with the truth: a session told made is on B, one told failed is on no node, and no request is
// told both ways (its failure first, then the news of the session B made all the same).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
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

using namespace std::chrono_literals;
namespace sm = wire::server_message;
using K = wire::ServerMessage::Kind;

constexpr int kA = 0;  // where the client asks
constexpr int kB = 1;  // where the sessions are made
constexpr std::size_t kSessions = 1500;
constexpr auto kFaultAfter = 300ms;
// Longer than a link that hears nothing lives (four beats of a second).
constexpr auto kFreezeFor = 8s;

enum class Dials { both, asker, server };
enum class Fault { freeze_asker, freeze_server, cut };

struct Shape {
    const char* name;
    Dials dials;
    Fault fault;
};
void PrintTo(const Shape& c, std::ostream* os) { *os << c.name; }

std::string shape_name(const ::testing::TestParamInfo<Shape>& info) { return info.param.name; }

class AnsweredOnceE2e : public ::testing::TestWithParam<Shape> {
protected:
    void SetUp() override {
        TestCluster::Options o;
        o.nodes = 2;
        o.token = kTestToken;
        o.cluster_token = kTestClusterToken;
        switch (GetParam().dials) {
            case Dials::both: o.peers_of = {{kB}, {kA}}; break;
            case Dials::asker: o.peers_of = {{kB}, {}}; break;
            case Dials::server: o.peers_of = {{}, {kA}}; break;
        }
        cluster_ = std::make_unique<TestCluster>(o);
        ASSERT_TRUE(cluster_->start_all());
    }
    void TearDown() override {
        if (!cluster_) return;
        for (int i : {kA, kB})
            if (cluster_->process(i).running()) cluster_->process(i).signal(SIGCONT);
    }

    // Brings the shape's fault about, 0.3 s after the first request went out.
    bool fault(std::chrono::steady_clock::time_point first_sent) {
        wait_until([&] { return std::chrono::steady_clock::now() - first_sent >= kFaultAfter; }, 60s);
        const auto& s = GetParam();
        if (s.fault == Fault::cut) {
            const auto mark = cluster_->process(kA).stderr_text().size();
            reset_peer_connections(cluster_->node(kA).peer_port, cluster_->node(kB).peer_port);
            return wait_until(
                [&] {
                    return cluster_->process(kA).stderr_text().find("peer disconnected", mark) != std::string::npos;
                },
                15s);
        }
        auto& frozen = cluster_->process(s.fault == Fault::freeze_asker ? kA : kB);
        frozen.signal(SIGSTOP);
        const auto at = std::chrono::steady_clock::now();
        wait_until([&] { return std::chrono::steady_clock::now() - at >= kFreezeFor; }, kFreezeFor + 60s);
        frozen.signal(SIGCONT);
        return true;
    }

    // The names of the sessions node i lists as B's.
    std::set<std::string> made_on_b(int i) {
        auto list =
            ask_node<sm::SessionList>(*cluster_, i, wire::ClientMessage(wire::ClientMessage::Kind::ListSessions), 60s);
        std::set<std::string> out;
        if (list)
            for (const auto& s : list->sessions)
                if (s.node_id == cluster_->node(kB).id) out.insert(s.name.value_or(""));
        return out;
    }

    std::unique_ptr<TestCluster> cluster_;
};

TEST_P(AnsweredOnceE2e, EachPipelinedRequestIsAnsweredOnceWithWhatHappened) {
    auto a = cluster_->typed_client(kA, "pipeliner");
    ASSERT_TRUE(a->next<sm::SessionList>());
    const auto first_sent = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kSessions; ++i) {
        wire::client_message::NewSession m;
        m.mode = wire::SessionMode::Sdk;  // no process until its first turn
        m.working_dir = cluster_->node(kB).dir->path().string();
        m.node_id = cluster_->node(kB).id;
        m.name = "once-" + std::to_string(i);
        a->send(m);
    }
    if (!fault(first_sent))
        GTEST_SKIP() << "no connection can be reset here (ss -K needs the right and the kernel's support)";

    std::map<std::string, std::size_t> told;  // session name -> times told made
    std::map<std::string, std::size_t> errors;
    std::size_t answers = 0;
    auto next_answer = [&](std::chrono::seconds wait) {
        auto m = a->next_matching(
            [](const wire::ServerMessage& r) { return r.kind() == K::SessionCreated || r.kind() == K::Error; }, wait);
        if (!m) return false;
        ++answers;
        if (const auto* created = m->get_if<sm::SessionCreated>()) ++told[created->session.name.value_or("")];
        if (const auto* error = m->get_if<sm::Error>()) ++errors[error->message];
        return true;
    };
    while (answers < kSessions) ASSERT_TRUE(next_answer(120s)) << answers << " of " << kSessions << " answered";

    // What B made, once A has heard of all of it: the news of a session made for a request told
    // it failed has reached the asker by then.
    ASSERT_TRUE(cluster_->wait_linked());
    const auto made = made_on_b(kB);
    ASSERT_TRUE(wait_until([&] { return made_on_b(kA) == made; }, 60s)) << cluster_->logs();
    a->send(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
    ASSERT_TRUE(a->next<sm::SessionList>({}, 60s));
    while (next_answer(2s)) {
    }

    std::size_t refused = 0;
    for (const auto& [message, n] : errors) refused += n;
    EXPECT_EQ(answers, kSessions) << "answered more than once";
    for (const auto& [name, n] : told) EXPECT_EQ(n, 1u) << name << " told made " << n << " times";
    for (const auto& name : made) EXPECT_TRUE(told.contains(name)) << name << " was made on B, its asker not told";
    for (const auto& [name, n] : told) EXPECT_TRUE(made.contains(name)) << name << " told made, not on B";
    EXPECT_EQ(made.size() + refused, kSessions) << "a request told failed was carried out";
    for (const auto& [message, n] : errors) std::cerr << n << " refused: " << message << "\n";
    std::cerr << made.size() << " of " << kSessions << " made, " << refused << " refused\n";
}

INSTANTIATE_TEST_SUITE_P(Shapes, AnsweredOnceE2e,
                         ::testing::Values(Shape{"AskerFrozenBothDial", Dials::both, Fault::freeze_asker},
                                           Shape{"AskerFrozenAskerDials", Dials::asker, Fault::freeze_asker},
                                           Shape{"AskerFrozenServerDials", Dials::server, Fault::freeze_asker},
                                           Shape{"ServerFrozenBothDial", Dials::both, Fault::freeze_server},
                                           Shape{"ServerFrozenAskerDials", Dials::asker, Fault::freeze_server},
                                           Shape{"ServerFrozenServerDials", Dials::server, Fault::freeze_server},
                                           Shape{"CutBothDial", Dials::both, Fault::cut},
                                           Shape{"CutAskerDials", Dials::asker, Fault::cut},
                                           Shape{"CutServerDials", Dials::server, Fault::cut}),
                         shape_name);

}  // namespace
}  // namespace velk::test
