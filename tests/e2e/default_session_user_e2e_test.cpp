// A blank default_session_user names no user: sessions and task runs start as the daemon's own
// user, as teams and chats do, and setting a blank one through the node defaults clears it.
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace sm = wire::server_message;
using namespace std::chrono_literals;

TEST(DefaultSessionUser, ABlankOneNamesNoUser) {
    TempDir dir;
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\ndefault_session_user = \"   \"\n";
    VelkdProcess daemon(dir.path(), options);
    daemon.start();
    ASSERT_TRUE(daemon.wait_healthy());

    WsTestClient c(daemon.port(), kTestToken, "work");
    c.send_text(R"({"type":"new_session","working_dir":)" + toml_quoted(dir.path().string()) +
                R"(,"mode":"pty","name":"plain","command":"/bin/sh"})");
    auto created = c.next([](const WsFrame& f) {
        return !f.binary && (f.data.find("\"session_created\"") != std::string::npos || f.data.find("\"error\"") != std::string::npos);
    }, 60s);
    ASSERT_TRUE(created);
    EXPECT_EQ(json_string(created->data, "type"), "session_created") << created->data;

    c.send_text(R"({"type":"create_task","name":"as-daemon","executor":{"kind":"shell","command_line":"true"},)"
                R"("working_dir":)" + toml_quoted(dir.path().string()) + R"(,"schedule":{"type":"one_shot"}})");
    auto finished = c.next([](const WsFrame& f) {
        return !f.binary && f.data.find("\"task_run_updated\"") != std::string::npos &&
               f.data.find("\"status\":\"running\"") == std::string::npos;
    }, 60s);
    ASSERT_TRUE(finished);
    const auto run = wire::deserialize_server_message(finished->data);
    EXPECT_EQ(run.get_if<sm::TaskRunUpdated>()->run.status, wire::TaskRunStatus::Completed) << finished->data;

    auto config = ask_decoded(daemon.port(), R"({"type":"get_cluster_config"})", "cluster_config");
    const auto node_id = config.get_if<sm::ClusterConfig>()->node_id;
    auto updated = ask_decoded(daemon.port(), R"({"type":"update_node_defaults","node_id":")" + node_id + R"(","default_session_user":"  "})",
                       "cluster_action_ack");
    EXPECT_TRUE(updated.get_if<sm::ClusterActionAck>()->ok);
    config = ask_decoded(daemon.port(), R"({"type":"get_cluster_config"})", "cluster_config");
    EXPECT_EQ(config.get_if<sm::ClusterConfig>()->default_session_user, std::nullopt);
    EXPECT_EQ(read_file(daemon.config_path()).find("default_session_user"), std::string::npos);
}

}  // namespace
}  // namespace velk::test
