// A request's own answer reaches its client as a reply, however fast the client asks: the copy of
// the event that every other client is pushed may be shed for a slow reader, the reply never is,
// and the requester is not told twice.
#include <gtest/gtest.h>

#include <map>

#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using Kind = wire::ServerMessage::Kind;

constexpr const char* kToken = "requester-replies-e2e-token";

class RequesterRepliesE2E : public DaemonTest {
protected:
    void SetUp() override {
        VelkdProcess::Options opts;
        opts.cluster_section = false;
        opts.extra_config = std::string("token = \"") + kToken + "\"\n";
        start_daemon(opts);
    }

    // The session records `c` was sent as session_created, by session name, until `names` of
    // them came.
    static std::map<std::string, std::vector<wire::SessionInfo>> created_until(TypedClient& c, std::size_t names) {
        std::map<std::string, std::vector<wire::SessionInfo>> seen;
        while (seen.size() < names) {
            auto created = c.next<sm::SessionCreated>({}, 60s);
            if (!created) break;
            seen[created->session.name.value_or("")].push_back(created->session);
        }
        return seen;
    }
    static cm::NewSession structured(const TempDir& work, const std::string& name) {
        cm::NewSession m;
        m.mode = wire::SessionMode::Sdk;
        m.working_dir = work.path().string();
        m.name = name;
        return m;
    }
};

TEST_F(RequesterRepliesE2E, TwoThousandPipelinedNewSessionsAreEachAnsweredOnce) {
    constexpr std::size_t kSessions = 2000;
    TempDir work;
    TypedClient c(daemon->port(), kToken, "pipeliner");
    ASSERT_TRUE(c.next<sm::SessionList>());  // the one every connection starts with
    // Structured sessions start no process until their first turn: the test asks only for ids.
    for (std::size_t i = 0; i < kSessions; ++i) c.send(structured(work, "pipelined-" + std::to_string(i)));

    auto seen = created_until(c, kSessions);
    ASSERT_EQ(seen.size(), kSessions);
    // A second copy of any answer would be on its way by now; one more round trip lets it come.
    c.send(kListSessions);
    auto list = c.next<sm::SessionList>({}, 60s);
    ASSERT_TRUE(list);
    EXPECT_EQ(c.count(Kind::SessionCreated), 0u);
    std::size_t twice = 0;
    for (const auto& [name, records] : seen) twice += records.size() > 1;
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(list->sessions.size(), kSessions);
    for (const auto& s : list->sessions) EXPECT_EQ(seen[s.name.value_or("")].size(), 1u) << s.id.to_string();
}

TEST_F(RequesterRepliesE2E, AKilledSessionIsAnsweredToItsKillerOnceAndToEveryOtherClient) {
    TempDir work;
    TypedClient killer(daemon->port(), kToken, "killer");
    TypedClient watcher(daemon->port(), kToken, "watcher");
    ASSERT_TRUE(killer.next<sm::SessionList>());  // the one every connection starts with
    killer.send(structured(work, "doomed"));
    auto created = created_until(killer, 1);
    ASSERT_EQ(created.count("doomed"), 1u);
    const Uuid id = created["doomed"].front().id;
    ASSERT_TRUE(
        watcher.next<sm::SessionCreated>([](const sm::SessionCreated& m) { return m.session.name == "doomed"; }, 60s));

    killer.send(cm::KillSession{id});
    ASSERT_TRUE(killer.next<sm::SessionKilled>({}, 30s));
    ASSERT_TRUE(watcher.next<sm::SessionKilled>({}, 30s));
    killer.send(kListSessions);
    ASSERT_TRUE(killer.next<sm::SessionList>({}, 30s));
    EXPECT_EQ(killer.count(Kind::SessionKilled), 0u);
}

TEST_F(RequesterRepliesE2E, EachSelfUpdateAskedForIsAcknowledgedToItsRequester) {
    constexpr std::size_t kRequests = 500;
    TypedClient c(daemon->port(), kToken, "updater");
    ASSERT_TRUE(c.next<sm::SessionList>());  // the one every connection starts with
    // Nothing answers on the discard port: each update fails at once, or finds another under way.
    cm::DaemonSelfUpdateFromUrl update;
    update.manifest_url = "http://127.0.0.1:9/manifest.json";
    for (std::size_t i = 0; i < kRequests; ++i) c.send(update);
    std::size_t acks = 0;
    while (acks < kRequests && c.next<sm::DaemonUpdateAck>({}, 60s)) ++acks;
    EXPECT_EQ(acks, kRequests);
    c.send(kListSessions);
    ASSERT_TRUE(c.next<sm::SessionList>({}, 30s));
    EXPECT_EQ(c.count(Kind::DaemonUpdateAck), 0u);
}

}  // namespace
}  // namespace velk::test
