// A blank default_session_user names no user: sessions and task runs start as the daemon's own
// user, as teams and chats do, and setting a blank one through the node defaults clears it.
#include <gtest/gtest.h>

#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using Kind = wire::ServerMessage::Kind;
using namespace std::chrono_literals;

class DefaultSessionUser : public DaemonTest {};

// One client takes the blank user through three uses in turn: a session, a task run and a node
// defaults update.
TEST_F(DefaultSessionUser, ABlankOneNamesNoUser) {
    VelkdProcess::Options options;
    // Three spaces rather than an empty string, so the value has to be recognised as blank and not
    // just as empty.
    options.extra_config = "token = \"" + kTestToken + "\"\ndefault_session_user = \"   \"\n";
    start_daemon(options);

    TypedClient c(daemon->port(), kTestToken, "work");
    cm::NewSession spawn;
    spawn.working_dir = dir.path().string();
    spawn.mode = wire::SessionMode::Pty;
    spawn.name = "plain";
    spawn.command = "/bin/sh";
    c.send(spawn);
    // An Error also ends the wait, so a refused session fails below with the daemon's own text
    // instead of running out the 60 seconds.
    auto created = c.next_matching(
        [](const wire::ServerMessage& m) { return m.kind() == Kind::SessionCreated || m.kind() == Kind::Error; }, 60s);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->kind(), Kind::SessionCreated) << wire::serialize_server_message(*created);

    cm::CreateTask task;
    task.name = "as-daemon";
    // `true` exits with 0 at once, so a run that ends in another status points at how it was
    // started.
    task.executor = wire::TaskExecutor(wire::task_executor::Shell{"true"});
    task.working_dir = dir.path().string();
    task.schedule = wire::TaskSchedule(wire::task_schedule::OneShot{});
    c.send(task);
    // Updates still marked Running are passed over; the first other status is taken, failures
    // included.
    auto finished = c.next<sm::TaskRunUpdated>(
        [](const sm::TaskRunUpdated& m) { return m.run.status != wire::TaskRunStatus::Running; }, 60s);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->run.status, wire::TaskRunStatus::Completed) << wire::serialize_server_message(*finished);

    const wire::ClientMessage get_config{wire::ClientMessage::Kind::GetClusterConfig};
    c.send(get_config);
    auto config = c.next<sm::ClusterConfig>();
    ASSERT_TRUE(config);
    cm::UpdateNodeDefaults defaults;
    // The update names its node by id, which the config reply just supplied.
    defaults.node_id = Uuid::parse(config->node_id);
    defaults.default_session_user = "  ";
    c.send(defaults);
    auto updated = c.next<sm::ClusterActionAck>();
    ASSERT_TRUE(updated);
    EXPECT_TRUE(updated->ok) << updated->message;
    c.send(get_config);
    config = c.next<sm::ClusterConfig>();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->default_session_user, std::nullopt);
    // The key was in the settings given at the start, so its absence shows the update removed the
    // entry.
    EXPECT_EQ(read_file(daemon->config_path()).find("default_session_user"), std::string::npos);
}

}  // namespace
}  // namespace velk::test
