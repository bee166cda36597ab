// A request's own answer reaches its client as a reply, however fast the client asks: the copy of
// the event that every other client is pushed may be shed for a slow reader, the reply never is,
// and the requester is not told twice.
#include <gtest/gtest.h>

#include <map>

#include "daemon/rpc/message_codec.hpp"
#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace sm = wire::server_message;

constexpr const char* kToken = "requester-replies-e2e-token";

class RequesterRepliesE2E : public DaemonTest {
protected:
    void SetUp() override {
        VelkdProcess::Options opts;
        opts.cluster_section = false;
        opts.extra_config = std::string("token = \"") + kToken + "\"\n";
        start_daemon(opts);
    }

    // The session records `c` was sent as `type`, by session name, until `names` of them came.
    static std::map<std::string, std::vector<wire::SessionInfo>> created_until(WsTestClient& c, std::size_t names) {
        std::map<std::string, std::vector<wire::SessionInfo>> seen;
        while (seen.size() < names) {
            auto f = c.next([](const WsFrame& f) { return !f.binary && f.data.find(R"("type":"session_created")") != std::string::npos; },
                            60s);
            if (!f) break;
            auto m = rpc::decode_server_message(f->data);
            const auto& info = m.get_if<sm::SessionCreated>()->session;
            seen[info.name.value_or("")].push_back(info);
        }
        return seen;
    }
};

TEST_F(RequesterRepliesE2E, TwoThousandPipelinedNewSessionsAreEachAnsweredOnce) {
    constexpr std::size_t kSessions = 2000;
    TempDir work;
    WsTestClient c(daemon->port(), kToken, "pipeliner");
    ASSERT_TRUE(c.next_of_type("session_list"));  // the one every connection starts with
    // Structured sessions start no process until their first turn: the test asks only for ids.
    const std::string head = R"({"type":"new_session","mode":"sdk","working_dir":)" + toml_quoted(work.path().string()) +
                             R"(,"name":"pipelined-)";
    for (std::size_t i = 0; i < kSessions; ++i) c.send_text(head + std::to_string(i) + "\"}");

    auto seen = created_until(c, kSessions);
    ASSERT_EQ(seen.size(), kSessions);
    // A second copy of any answer would be on its way by now; one more round trip lets it come.
    c.send_text(R"({"type":"list_sessions"})");
    auto list = c.next_of_type("session_list", 60s);
    ASSERT_TRUE(list);
    EXPECT_EQ(c.count_of_type("session_created"), 0u);
    std::size_t twice = 0;
    for (const auto& [name, records] : seen) twice += records.size() > 1;
    EXPECT_EQ(twice, 0u);
    const auto listed = rpc::decode_server_message(*list).get_if<sm::SessionList>()->sessions;
    EXPECT_EQ(listed.size(), kSessions);
    for (const auto& s : listed) EXPECT_EQ(seen[s.name.value_or("")].size(), 1u) << s.id.to_string();
}

TEST_F(RequesterRepliesE2E, AKilledSessionIsAnsweredToItsKillerOnceAndToEveryOtherClient) {
    TempDir work;
    WsTestClient killer(daemon->port(), kToken, "killer");
    WsTestClient watcher(daemon->port(), kToken, "watcher");
    ASSERT_TRUE(killer.next_of_type("session_list"));  // the one every connection starts with
    killer.send_text(R"({"type":"new_session","mode":"sdk","name":"doomed","working_dir":)" + toml_quoted(work.path().string()) + "}");
    auto created = created_until(killer, 1);
    ASSERT_EQ(created.count("doomed"), 1u);
    const std::string id = created["doomed"].front().id.to_string();
    ASSERT_TRUE(watcher.created_session("doomed"));

    killer.send_text(R"({"type":"kill_session","session_id":")" + id + "\"}");
    ASSERT_TRUE(killer.next_of_type("session_killed", 30s));
    ASSERT_TRUE(watcher.next_of_type("session_killed", 30s));
    killer.send_text(R"({"type":"list_sessions"})");
    ASSERT_TRUE(killer.next_of_type("session_list", 30s));
    EXPECT_EQ(killer.count_of_type("session_killed"), 0u);
}

TEST_F(RequesterRepliesE2E, EachSelfUpdateAskedForIsAcknowledgedToItsRequester) {
    constexpr std::size_t kRequests = 500;
    WsTestClient c(daemon->port(), kToken, "updater");
    ASSERT_TRUE(c.next_of_type("session_list"));  // the one every connection starts with
    // Nothing answers on the discard port: each update fails at once, or finds another under way.
    for (std::size_t i = 0; i < kRequests; ++i)
        c.send_text(R"({"type":"daemon_self_update_from_url","manifest_url":"http://127.0.0.1:9/manifest.json"})");
    std::size_t acks = 0;
    while (acks < kRequests && c.next_of_type("daemon_update_ack", 60s)) ++acks;
    EXPECT_EQ(acks, kRequests);
    c.send_text(R"({"type":"list_sessions"})");
    ASSERT_TRUE(c.next_of_type("session_list", 30s));
    EXPECT_EQ(c.count_of_type("daemon_update_ack"), 0u);
}

}  // namespace
}  // namespace velk::test
