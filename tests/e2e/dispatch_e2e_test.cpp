// The dispatcher end to end: a real standalone velkd on loopback, requests over /ws.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <iostream>

#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

#define DISPATCH_E2E_TOKEN "dispatch-e2e-token"
#define DISPATCH_E2E_SECRET "dispatch-e2e-secret"
constexpr const char* kToken = DISPATCH_E2E_TOKEN;
constexpr const char* kSecret = DISPATCH_E2E_SECRET;
constexpr const char* kOtherNode = "5d8a6c1e-2b3f-4a7d-9e0c-1f2a3b4c5d6e";

// Joins the pieces of a request text (plain `+` chains trip a false g++ 12 bounds warning).
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out.append(p);
    return out;
}

class DispatchE2E : public SuiteDaemonTest {
protected:
    static void SetUpTestSuite() {
        VelkdProcess::Options opts;
        opts.extra_config = "token = \"" DISPATCH_E2E_TOKEN "\"\nuser_secret = \"" DISPATCH_E2E_SECRET "\"\n";
        start_suite_daemon(opts);
    }

    std::unique_ptr<WsTestClient> connect(const char* credential) {
        auto c = std::make_unique<WsTestClient>(daemon_->port(), Scripted{});
        auto reply = c->auth(credential, R"(,"client_kind":{"kind":"cli","platform":"linux"})");
        EXPECT_EQ(json_member(reply, "success"), "true") << reply;
        return c;
    }

    // The next text message, skipping pushed events.
    static std::string answer(WsTestClient& c, const std::string& type) {
        auto m = c.read_type(type, 30s);
        EXPECT_TRUE(m) << "no " << type;
        return m.value_or("");
    }
};

TEST_F(DispatchE2E, AdoptionModeOnlyAuthenticatesAndSetsUpClusters) {
    auto c = connect(kSecret);
    for (const char* refused : {R"({"type":"list_projects"})", R"({"type":"keepalive"})",
                                R"({"type":"get_daemon_log","lines":3})", R"({"type":"list_notes"})"}) {
        c->send_text(refused);
        EXPECT_EQ(json_string(answer(*c, "error"), "message"), "adoption mode: this operation is not permitted")
            << refused;
    }
    c->send_text(R"({"type":"auth","token":"anything"})");
    EXPECT_EQ(json_string(answer(*c, "error"), "message"), "already authenticated");
    // Cluster set-up starts from the status.
    c->send_text(R"({"type":"cluster_status"})");
    EXPECT_TRUE(json_member(answer(*c, "cluster_status"), "cluster"));
}

TEST_F(DispatchE2E, FrameAnswersAndUnknownRequests) {
    auto c = connect(kToken);
    c->send_text(R"({"type":"auth","token":"x"})");
    EXPECT_EQ(json_string(answer(*c, "error"), "message"), "already authenticated");
    // A newer client's request gets no answer; the next one does.
    c->send_text(R"({"type":"something_from_the_future","x":1})");
    c->send_text(R"({"type":"get_open_router_settings"})");
    auto next = c->read(30s);
    ASSERT_TRUE(next.is_text());
    EXPECT_EQ(json_string(next.data, "type"), "open_router_settings") << next.data;
}

TEST_F(DispatchE2E, StandaloneNodeRules) {
    auto c = connect(kToken);

    c->send_text(R"({"type":"list_notes","node_id":"x"})");
    auto notes = answer(*c, "note_error");
    EXPECT_EQ(json_string(notes, "message"), "cannot route Notes to an explicit node while this daemon is not clustered");
    EXPECT_EQ(json_string(notes, "node_id"), "x");

    // A task request naming any node runs here on a standalone daemon.
    c->send_text(R"({"type":"get_task","task_id":"0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f","node_id":"x"})");
    EXPECT_EQ(answer(*c, "task_list"), R"({"type":"task_list","tasks":[]})");

    TempDir listed;
    write_file(listed.path() / "file.txt", "x");
    c->send_text(cat({R"({"type":"fs_list","path":")", listed.path().string(), R"("})"}));
    auto fs = answer(*c, "fs_list_result");
    EXPECT_EQ(json_string(fs, "node_id"), "standalone") << fs;
    EXPECT_NE(fs.find(R"("name":"file.txt")"), std::string::npos) << fs;

    c->send_text(R"({"type":"fs_list","path":"relative"})");
    auto refused = answer(*c, "fs_error");
    EXPECT_EQ(json_string(refused, "message"), "path must be absolute");
    EXPECT_EQ(json_string(refused, "node_id"), "standalone");

    // Another node's files, users and log are not this node's.
    c->send_text(cat({R"({"type":"fs_list","path":")", listed.path().string(), R"(","node_id":")", kOtherNode, R"("})"}));
    auto elsewhere = answer(*c, "fs_error");
    EXPECT_EQ(json_string(elsewhere, "message"), "target node is remote but this daemon is standalone");
    EXPECT_EQ(json_string(elsewhere, "node_id"), kOtherNode);
    c->send_text(cat({R"({"type":"list_os_users","node_id":")", kOtherNode, R"("})"}));
    EXPECT_EQ(json_string(answer(*c, "error"), "message"),
              "failed to reach peer node: not in a cluster - cannot target another node");

    c->send_text(R"({"type":"list_os_users","node_id":"standalone"})");
    EXPECT_EQ(json_string(answer(*c, "os_user_list"), "node_id"), "standalone");

    c->send_text(R"({"type":"get_daemon_log","lines":0})");
    auto log = answer(*c, "daemon_log");
    EXPECT_EQ(json_string(log, "node_id"), "standalone");
    EXPECT_EQ(json_member(log, "lines"), "[]");
}

TEST_F(DispatchE2E, HostRequestWithAnInvalidNodeIdNeverReachesTheDispatcher) {
    auto c = connect(kToken);
    c->send_text(R"({"type":"fs_list","path":"/","node_id":"x"})");
    auto error = answer(*c, "error");
    EXPECT_NE(json_string(error, "message").value_or("").find("UUID"), std::string::npos) << error;
    for (const auto& skipped : c->skipped) EXPECT_NE(json_string(skipped, "type"), "fs_list_result");
}

// A process of our own for the daemon to adopt; ended and reaped on destruction.
struct SleepingProcess {
    pid_t pid = -1;
    SleepingProcess() {
        char arg0[] = "sleep";
        char arg1[] = "600";
        char* argv[] = {arg0, arg1, nullptr};
        if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) pid = -1;
    }
    ~SleepingProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

TEST_F(DispatchE2E, AdoptedSessionIsAnnouncedToEveryClientInsteadOfAnswered) {
    SleepingProcess child;
    ASSERT_GT(child.pid, 0);
    auto requester = connect(kToken);
    auto observer = connect(kToken);
    // A connection follows the broadcasts from before its first session list on.
    answer(*observer, "session_list");

    const std::string pid = std::to_string(child.pid);
    requester->send_text(cat({R"({"type":"adopt_session","pid":)", pid, R"(,"name":"adopted-sleep"})"}));
    for (auto* c : {requester.get(), observer.get()}) {
        auto created = answer(*c, "session_created");
        EXPECT_NE(created.find(R"("name":"adopted-sleep")"), std::string::npos) << created;
        EXPECT_NE(created.find(cat({R"("adopted_pid":)", pid})), std::string::npos) << created;
    }
    // Replies of one connection keep their order: a direct SessionCreated would come before this.
    requester->skipped.clear();
    requester->send_text(R"({"type":"get_open_router_settings"})");
    answer(*requester, "open_router_settings");
    for (const auto& m : requester->skipped) EXPECT_NE(json_string(m, "type"), "session_created") << m;
}

TEST_F(DispatchE2E, AdoptingAMissingProcessAnswersTheRequesterOnly) {
    auto c = connect(kToken);
    c->send_text(R"({"type":"adopt_session","pid":4000000})");
    EXPECT_EQ(json_string(answer(*c, "error"), "message"), "no process with PID 4000000 found");
}

}  // namespace
}  // namespace velk::test
