// A fresh daemon (no [cluster] table: it runs standalone) given requests that name another node:
// each is refused in its family's words and nothing on this machine changes.
#include <gtest/gtest.h>

#include <functional>

#include "daemon/rpc/message_codec.hpp"
#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "wire/json/reader.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace sm = wire::server_message;

constexpr const char* kToken = "node-targets-e2e-token";
constexpr const char* kOtherNode = "5d8a6c1e-2b3f-4a7d-9e0c-1f2a3b4c5d6e";
constexpr const char* kStandalone = "target node is remote but this daemon is standalone";

class FreshDaemonE2E : public SuiteDaemonTest {
protected:
    static void SetUpTestSuite() {
        VelkdProcess::Options opts;
        opts.cluster_section = false;
        opts.extra_config = std::string("token = \"") + kToken + "\"\n";
        start_suite_daemon(opts);
    }
    void SetUp() override {
        client = std::make_unique<WsTestClient>(daemon_->port(), kToken);
        files = std::make_unique<TempDir>();
        write_file(path("keep.txt"), "precious");
    }

    std::string path(const std::string& name) const { return (files->path() / name).string(); }

    // The reply of `type` to `request`, decoded.
    wire::ServerMessage ask(const std::string& request, const std::string& type) {
        client->send_text(request);
        auto reply = client->next_of_type(type, 30s);
        EXPECT_TRUE(reply) << "no " << type << " for " << request;
        return reply ? rpc::decode_server_message(*reply) : wire::ServerMessage(wire::ServerMessage::Kind::Unknown);
    }

    // What this machine's directory holds: each entry with its content.
    std::string listing() const {
        std::string out;
        for (const auto& e : std::filesystem::directory_iterator(files->path()))
            out += e.path().filename().string() + "=" + (e.is_regular_file() ? read_file(e.path()) : "<dir>") + ";";
        return out;
    }

    std::unique_ptr<WsTestClient> client;
    std::unique_ptr<TempDir> files;
};

TEST_F(FreshDaemonE2E, HostFileRequestsForAnotherNodeTouchNothing) {
    const std::string node = std::string(R"(,"node_id":")") + kOtherNode + "\"}";
    const std::string keep = toml_quoted(path("keep.txt"));
    const std::string fresh = toml_quoted(path("fresh"));
    struct Case {
        std::string request;
        bool action;  // answered FsActionError, else FsError
    };
    const std::vector<Case> cases{
        {R"({"type":"fs_delete","request_id":"r1","path":)" + keep + node, true},
        {R"({"type":"fs_upload","request_id":"r2","data":"eA==","path":)" + fresh + node, true},
        {R"({"type":"fs_move","request_id":"r3","to":)" + fresh + R"(,"from":)" + keep + node, true},
        {R"({"type":"fs_copy","request_id":"r4","to":)" + fresh + R"(,"from":)" + keep + node, true},
        {R"({"type":"fs_create_file","request_id":"r5","path":)" + fresh + node, true},
        {R"({"type":"fs_create_dir","request_id":"r6","path":)" + fresh + node, true},
        {R"({"type":"fs_write_text","content":"overwritten","path":)" + keep + node, false},
    };
    const std::string before = listing();
    for (const auto& c : cases) {
        auto reply = ask(c.request, c.action ? "fs_action_error" : "fs_error");
        if (c.action) {
            const auto* e = reply.get_if<sm::FsActionError>();
            ASSERT_TRUE(e) << c.request;
            EXPECT_EQ(e->message, kStandalone);
            EXPECT_EQ(e->node_id, kOtherNode);
        } else {
            const auto* e = reply.get_if<sm::FsError>();
            ASSERT_TRUE(e) << c.request;
            EXPECT_EQ(e->message, kStandalone);
            EXPECT_EQ(e->node_id, kOtherNode);
        }
        EXPECT_EQ(listing(), before) << c.request;
    }
    // Named by the id its cluster status shows, it serves itself.
    auto status = ask(R"({"type":"cluster_status"})", "cluster_status");
    ASSERT_TRUE(status.get_if<sm::ClusterStatus>());
    const std::string self = status.get_if<sm::ClusterStatus>()->cluster.node_id.to_string();
    auto listed = ask(R"({"type":"fs_list","node_id":")" + self + R"(","path":)" + toml_quoted(files->path().string()) + "}",
                      "fs_list_result");
    ASSERT_TRUE(listed.get_if<sm::FsListResult>());
    EXPECT_EQ(listed.get_if<sm::FsListResult>()->node_id, "standalone");
    EXPECT_EQ(listed.get_if<sm::FsListResult>()->entries.size(), 1u);
}

TEST_F(FreshDaemonE2E, ProjectOfAnotherNodeIsNotServedHere) {
    auto created = ask(R"({"type":"create_project","name":"elsewhere","node_id":")" + std::string(kOtherNode) +
                           R"(","working_dir":)" + toml_quoted(files->path().string()) + "}",
                       "project_created");
    ASSERT_TRUE(created.get_if<sm::ProjectCreated>());
    const std::string project = created.get_if<sm::ProjectCreated>()->project.id.to_string();
    const std::string id = R"({"project_id":")" + project + "\",";
    const std::string lives = "project lives on another node but this daemon is standalone";
    const std::string before = listing();

    auto removed = ask(R"({"type":"delete_project_entry",)" + id.substr(1) + R"("request_id":"d","path":"keep.txt"})",
                       "project_fs_action_error");
    ASSERT_TRUE(removed.get_if<sm::ProjectFsActionError>());
    EXPECT_EQ(removed.get_if<sm::ProjectFsActionError>()->message, lives);
    auto written = ask(R"({"type":"write_project_file",)" + id.substr(1) + R"("path":"keep.txt","content":"gone"})",
                       "project_file_error");
    ASSERT_TRUE(written.get_if<sm::ProjectFileError>());
    EXPECT_EQ(written.get_if<sm::ProjectFileError>()->message, lives);
    auto committed = ask(R"({"type":"git_commit",)" + id.substr(1) + R"("message":"m"})", "git_action_error");
    ASSERT_TRUE(committed.get_if<sm::GitActionError>());
    EXPECT_EQ(committed.get_if<sm::GitActionError>()->message, lives);
    EXPECT_EQ(listing(), before);
}

TEST_F(FreshDaemonE2E, TasksAndNodeSettingsOfAnotherNodeStayUntouched) {
    auto created = ask(R"({"type":"create_task","name":"mine","executor":{"kind":"shell","command_line":"true"},)"
                       R"("working_dir":)" + toml_quoted(files->path().string()) +
                           R"(,"schedule":{"type":"cron","expression":"0 0 0 1 1 *"}})",
                       "task_created");
    ASSERT_TRUE(created.get_if<sm::TaskCreated>());
    const std::string task = created.get_if<sm::TaskCreated>()->task.id.to_string();
    auto deleted = ask(R"({"type":"delete_task","task_id":")" + task + R"(","node_id":")" + kOtherNode + "\"}", "error");
    ASSERT_TRUE(deleted.get_if<sm::Error>());
    EXPECT_EQ(deleted.get_if<sm::Error>()->message, "not in a cluster - cannot target another node");
    auto kept = ask(R"({"type":"get_task","task_id":")" + task + "\"}", "task_list");
    ASSERT_TRUE(kept.get_if<sm::TaskList>());
    EXPECT_EQ(kept.get_if<sm::TaskList>()->tasks.size(), 1u);

    const std::string config_before = read_file(daemon_->config_path());
    auto commands = ask(R"({"type":"update_node_commands","commands":[],"node_id":")" + std::string(kOtherNode) + "\"}",
                        "cluster_action_ack");
    ASSERT_TRUE(commands.get_if<sm::ClusterActionAck>());
    EXPECT_FALSE(commands.get_if<sm::ClusterActionAck>()->ok);
    EXPECT_EQ(commands.get_if<sm::ClusterActionAck>()->message,
              std::string("failed to update node commands: ") + kStandalone);
    auto defaults = ask(R"({"type":"update_node_defaults","default_pty_shell":"/bin/false","node_id":")" +
                            std::string(kOtherNode) + "\"}",
                        "cluster_action_ack");
    ASSERT_TRUE(defaults.get_if<sm::ClusterActionAck>());
    EXPECT_FALSE(defaults.get_if<sm::ClusterActionAck>()->ok);
    EXPECT_EQ(read_file(daemon_->config_path()), config_before);

    auto run = ask(R"({"type":"run_node_command","command_name":"bash","node_id":")" + std::string(kOtherNode) + "\"}",
                   "node_command_error");
    ASSERT_TRUE(run.get_if<sm::NodeCommandError>());
    EXPECT_EQ(run.get_if<sm::NodeCommandError>()->message,
              "failed to reach peer node: not in a cluster - cannot target another node");

    auto ssh = ask(R"({"type":"delete_ssh_credential","id":")" + Uuid::new_v4().to_string() + R"(","node_id":")" +
                       kOtherNode + "\"}",
                   "ssh_error");
    ASSERT_TRUE(ssh.get_if<sm::SshError>());
    EXPECT_EQ(ssh.get_if<sm::SshError>()->message, kStandalone);
}

// Restart, TLS set-up and self-update name their node by text: another node's id is refused
// before anything here starts (the restart came 500 ms after its answer); as another text would,
// the id this node's cluster status shows serves this node.
TEST_F(FreshDaemonE2E, RelaysToAnotherNodeAreRefusedHere) {
    const std::string config_before = read_file(daemon_->config_path());
    const std::string target = std::string(R"("target_node_id":")") + kOtherNode + "\"";
    auto tls = ask(R"({"type":"relay_enable_tls",)" + target + "}", "tls_setup_ack");
    ASSERT_TRUE(tls.get_if<sm::TlsSetupAck>());
    EXPECT_FALSE(tls.get_if<sm::TlsSetupAck>()->ok);
    EXPECT_EQ(tls.get_if<sm::TlsSetupAck>()->message, kStandalone);
    auto update = ask(R"({"type":"relay_daemon_self_update_from_url",)" + target +
                          R"(,"manifest_url":"http://127.0.0.1:9/manifest.json"})",
                      "daemon_update_ack");
    ASSERT_TRUE(update.get_if<sm::DaemonUpdateAck>());
    EXPECT_FALSE(update.get_if<sm::DaemonUpdateAck>()->ok);
    EXPECT_EQ(update.get_if<sm::DaemonUpdateAck>()->message, kStandalone);
    auto restart = ask(R"({"type":"relay_daemon_restart",)" + target + "}", "daemon_restart_ack");
    ASSERT_TRUE(restart.get_if<sm::DaemonRestartAck>());
    EXPECT_FALSE(restart.get_if<sm::DaemonRestartAck>()->ok);
    EXPECT_EQ(restart.get_if<sm::DaemonRestartAck>()->message, kStandalone);
    EXPECT_EQ(restart.get_if<sm::DaemonRestartAck>()->node_id, kOtherNode);
    EXPECT_EQ(read_file(daemon_->config_path()), config_before);

    auto status = ask(R"({"type":"cluster_status"})", "cluster_status");
    ASSERT_TRUE(status.get_if<sm::ClusterStatus>());
    const std::string self = status.get_if<sm::ClusterStatus>()->cluster.node_id.to_string();
    auto own = ask(R"({"type":"relay_daemon_self_update_from_url","target_node_id":")" + self +
                       R"(","manifest_url":"http://127.0.0.1:9/manifest.json"})",
                   "daemon_update_ack");
    ASSERT_TRUE(own.get_if<sm::DaemonUpdateAck>());
    EXPECT_NE(own.get_if<sm::DaemonUpdateAck>()->message, kStandalone);
    EXPECT_NE(own.get_if<sm::DaemonUpdateAck>()->message.find("manifest"), std::string::npos)
        << own.get_if<sm::DaemonUpdateAck>()->message;
}

}  // namespace
}  // namespace velk::test
