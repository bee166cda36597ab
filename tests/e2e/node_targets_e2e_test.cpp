// A fresh daemon (no [cluster] table: it runs standalone) given requests that name another node:
// each is refused in its family's words and nothing on this machine changes.
#include <gtest/gtest.h>

#include <functional>

#include "e2e/cluster_steps.hpp"
#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ServerMessage::Kind;

// Sends requests that name a foreign node over /ws and checks both the refusal and that the local
// state stayed as it was. The fixture starts one daemon for the suite and gives each test its own
// client and directory. A test takes a snapshot (the directory listing or the config file), sends
// each request through ask, which waits for the reply kind that family uses, and then compares the
// text and the snapshot. Some tests finish with the node's own id, taken from its cluster status,
// to show that the id alone decides.
constexpr const char* kToken = "node-targets-e2e-token";
// Some requests carry this as text and others in parsed form; replies that name the node must give
// back this very text either way.
constexpr const char* kOtherNode = "5d8a6c1e-2b3f-4a7d-9e0c-1f2a3b4c5d6e";
// File, relay and SSH requests are refused with exactly this text, and node commands with a prefix
// before it. Projects, tasks and command runs have wordings of their own.
constexpr const char* kStandalone = "target node is remote but this daemon is standalone";

// A self-update of node `target` from a manifest no server holds.
cm::RelayDaemonSelfUpdateFromUrl self_update_of(const std::string& target) {
    cm::RelayDaemonSelfUpdateFromUrl m;
    m.target_node_id = target;
    m.manifest_url = "http://127.0.0.1:9/manifest.json";
    return m;
}

class FreshDaemonE2E : public SuiteDaemonTest {
protected:
    static void SetUpTestSuite() {
        VelkdProcess::Options opts;
        opts.cluster_section = false;
        opts.extra_config = std::string("token = \"") + kToken + "\"\n";
        start_suite_daemon(opts);
    }
    // A new connection for each test keeps a reply left unread by one test from answering a
    // request of the next.
    void SetUp() override {
        client = std::make_unique<TypedClient>(daemon_->port(), kToken);
        files = std::make_unique<TempDir>();
        // This is the only entry in the directory at the start; the listing by own id below counts
        // on exactly one.
        write_file(path("keep.txt"), "precious");
    }

    std::string path(const std::string& name) const { return (files->path() / name).string(); }

    // The reply of `kind` to `request`.
    wire::ServerMessage ask(const wire::ClientMessage& request, K kind) {
        client->send(request);
        auto reply = client->next(kind, {}, 30s);
        // ASSERT cannot be used in a function that returns a value, so a missing reply is recorded
        // here and the function goes on.
        EXPECT_TRUE(reply) << "no " << wire::server_message_tag(kind) << " for "
                           << wire::serialize_client_message(request);
        return reply.value_or(wire::ServerMessage(K::Unknown));
    }

    // What this machine's directory holds: each entry with its content.
    std::string listing() const {
        std::string out;
        // After SetUp this gives "keep.txt=precious;". A served upload would add "fresh=x;" and a
        // created folder "fresh=<dir>;". Subfolders are not entered.
        for (const auto& e : std::filesystem::directory_iterator(files->path()))
            out += e.path().filename().string() + "=" + (e.is_regular_file() ? read_file(e.path()) : "<dir>") + ";";
        return out;
    }

    std::unique_ptr<TypedClient> client;
    std::unique_ptr<TempDir> files;
};

TEST_F(FreshDaemonE2E, HostFileRequestsForAnotherNodeTouchNothing) {
    const auto other = Uuid::parse(kOtherNode);
    const std::string keep = path("keep.txt");
    const std::string fresh = path("fresh");
    struct Case {
        wire::ClientMessage request;
        bool action;  // answered FsActionError, else FsError
    };
    cm::FsWriteText overwrite;
    overwrite.path = keep;
    overwrite.content = "overwritten";
    overwrite.node_id = other;
    // keep exists and fresh does not, so any of these requests would show in the listing if it
    // were carried out here: the delete drops keep.txt, the move renames it, the write changes its
    // content.
    const std::vector<Case> cases{
        {cm::FsDelete{keep, "r1", other}, true},
        {cm::FsUpload{fresh, {'x'}, "r2", other}, true},
        {cm::FsMove{keep, fresh, "r3", other}, true},
        {cm::FsCopy{keep, fresh, "r4", other}, true},
        {cm::FsCreateFile{fresh, "r5", other}, true},
        {cm::FsCreateDir{fresh, "r6", other}, true},
        {overwrite, false},
    };
    // Taken once before the loop, so every request is measured against the untouched directory.
    const std::string before = listing();
    for (const auto& c : cases) {
        const std::string request = wire::serialize_client_message(c.request);
        // The flag also picks the kind to wait for; a refusal sent as the other kind would run
        // into the 30 s timeout and fail.
        auto reply = ask(c.request, c.action ? K::FsActionError : K::FsError);
        if (c.action) {
            const auto* e = reply.get_if<sm::FsActionError>();
            ASSERT_TRUE(e) << request;
            EXPECT_EQ(e->message, kStandalone);
            EXPECT_EQ(e->node_id, kOtherNode);
        } else {
            const auto* e = reply.get_if<sm::FsError>();
            ASSERT_TRUE(e) << request;
            EXPECT_EQ(e->message, kStandalone);
            EXPECT_EQ(e->node_id, kOtherNode);
        }
        EXPECT_EQ(listing(), before) << request;
    }
    // Named by the id its cluster status shows, it serves itself.
    auto status = ask(request(wire::ClientMessage::Kind::ClusterStatus), K::ClusterStatus);
    ASSERT_TRUE(status.get_if<sm::ClusterStatus>());
    const Uuid self = status.get_if<sm::ClusterStatus>()->cluster.node_id;
    auto listed = ask(cm::FsList{files->path().string(), self}, K::FsListResult);
    ASSERT_TRUE(listed.get_if<sm::FsListResult>());
    // The request names the node by its real id, yet the reply calls it "standalone".
    EXPECT_EQ(listed.get_if<sm::FsListResult>()->node_id, "standalone");
    EXPECT_EQ(listed.get_if<sm::FsListResult>()->entries.size(), 1u);
}

TEST_F(FreshDaemonE2E, ProjectOfAnotherNodeIsNotServedHere) {
    // Refused where it is made: every request about it would have been refused after.
    const std::string before = listing();
    cm::CreateProject elsewhere;
    elsewhere.name = "elsewhere";
    elsewhere.node_id = kOtherNode;
    // The folder exists on this machine, so a missing directory cannot be the reason for the
    // refusal.
    elsewhere.working_dir = files->path().string();
    auto refused = ask(elsewhere, K::Error);
    ASSERT_TRUE(refused.get_if<sm::Error>());
    EXPECT_EQ(refused.get_if<sm::Error>()->message, "project lives on another node but this daemon is standalone");
    auto projects = ask(wire::ClientMessage(wire::ClientMessage::Kind::ListProjects), K::ProjectList);
    ASSERT_TRUE(projects.get_if<sm::ProjectList>());
    // Looks for the name instead of an empty list, since the daemon is shared by the suite.
    for (const auto& p : projects.get_if<sm::ProjectList>()->projects) EXPECT_NE(p.name, "elsewhere");
    EXPECT_EQ(listing(), before);
}

TEST_F(FreshDaemonE2E, TasksAndNodeSettingsOfAnotherNodeStayUntouched) {
    // The delete needs a task that exists here: with an unknown id, the refusal could be about the
    // task and not the node.
    auto created = ask(never_due_task("mine", "true", files->path()), K::TaskCreated);
    ASSERT_TRUE(created.get_if<sm::TaskCreated>());
    const Uuid task = created.get_if<sm::TaskCreated>()->task.id;
    auto deleted = ask(cm::DeleteTask{task, kOtherNode}, K::Error);
    ASSERT_TRUE(deleted.get_if<sm::Error>());
    EXPECT_EQ(deleted.get_if<sm::Error>()->message, "not in a cluster - cannot target another node");
    // With no node given the request is for this daemon; one task in the reply shows that the
    // delete did not reach it.
    auto kept = ask(cm::GetTask{task, std::nullopt}, K::TaskList);
    ASSERT_TRUE(kept.get_if<sm::TaskList>());
    EXPECT_EQ(kept.get_if<sm::TaskList>()->tasks.size(), 1u);

    const std::string config_before = read_file(daemon_->config_path());
    auto commands = ask(cm::UpdateNodeCommands{Uuid::parse(kOtherNode), {}}, K::ClusterActionAck);
    ASSERT_TRUE(commands.get_if<sm::ClusterActionAck>());
    EXPECT_FALSE(commands.get_if<sm::ClusterActionAck>()->ok);
    EXPECT_EQ(commands.get_if<sm::ClusterActionAck>()->message,
              std::string("failed to update node commands: ") + kStandalone);
    auto defaults =
        ask(cm::UpdateNodeDefaults{Uuid::parse(kOtherNode), "/bin/false", std::nullopt}, K::ClusterActionAck);
    ASSERT_TRUE(defaults.get_if<sm::ClusterActionAck>());
    EXPECT_FALSE(defaults.get_if<sm::ClusterActionAck>()->ok);
    // One comparison covers both updates above, as the snapshot was read before the first of them.
    EXPECT_EQ(read_file(daemon_->config_path()), config_before);

    auto run = ask(cm::RunNodeCommand{kOtherNode, "bash"}, K::NodeCommandError);
    ASSERT_TRUE(run.get_if<sm::NodeCommandError>());
    EXPECT_EQ(run.get_if<sm::NodeCommandError>()->message,
              "failed to reach peer node: not in a cluster - cannot target another node");

    // The random credential id matches nothing stored, so the expected text has to come from the
    // check of the node.
    auto ssh = ask(cm::DeleteSshCredential{Uuid::new_v4(), Uuid::parse(kOtherNode)}, K::SshError);
    ASSERT_TRUE(ssh.get_if<sm::SshError>());
    EXPECT_EQ(ssh.get_if<sm::SshError>()->message, kStandalone);
}

// Restart, TLS set-up and self-update name their node by text: another node's id is refused
// before anything here starts (the restart came 500 ms after its answer); as another text would,
// the id this node's cluster status shows serves this node.
TEST_F(FreshDaemonE2E, RelaysToAnotherNodeAreRefusedHere) {
    // Read before the three relays and compared after the last, so a config change by any of them
    // shows.
    const std::string config_before = read_file(daemon_->config_path());
    auto tls = ask(cm::RelayEnableTls{kOtherNode, std::nullopt}, K::TlsSetupAck);
    ASSERT_TRUE(tls.get_if<sm::TlsSetupAck>());
    EXPECT_FALSE(tls.get_if<sm::TlsSetupAck>()->ok);
    EXPECT_EQ(tls.get_if<sm::TlsSetupAck>()->message, kStandalone);
    auto update = ask(self_update_of(kOtherNode), K::DaemonUpdateAck);
    ASSERT_TRUE(update.get_if<sm::DaemonUpdateAck>());
    EXPECT_FALSE(update.get_if<sm::DaemonUpdateAck>()->ok);
    EXPECT_EQ(update.get_if<sm::DaemonUpdateAck>()->message, kStandalone);
    auto restart = ask(cm::RelayDaemonRestart{kOtherNode}, K::DaemonRestartAck);
    ASSERT_TRUE(restart.get_if<sm::DaemonRestartAck>());
    EXPECT_FALSE(restart.get_if<sm::DaemonRestartAck>()->ok);
    EXPECT_EQ(restart.get_if<sm::DaemonRestartAck>()->message, kStandalone);
    EXPECT_EQ(restart.get_if<sm::DaemonRestartAck>()->node_id, kOtherNode);
    EXPECT_EQ(read_file(daemon_->config_path()), config_before);

    auto status = ask(request(wire::ClientMessage::Kind::ClusterStatus), K::ClusterStatus);
    ASSERT_TRUE(status.get_if<sm::ClusterStatus>());
    // The relay requests take the node as text, so the id is converted here; the file listing test
    // passes it as a Uuid.
    const std::string self = status.get_if<sm::ClusterStatus>()->cluster.node_id.to_string();
    auto own = ask(self_update_of(self), K::DaemonUpdateAck);
    ASSERT_TRUE(own.get_if<sm::DaemonUpdateAck>());
    // This update fails too, as its manifest cannot be fetched. What matters is the reason: a
    // message about the manifest shows that the request got past the node check.
    EXPECT_NE(own.get_if<sm::DaemonUpdateAck>()->message, kStandalone);
    EXPECT_NE(own.get_if<sm::DaemonUpdateAck>()->message.find("manifest"), std::string::npos)
        << own.get_if<sm::DaemonUpdateAck>()->message;
}

}  // namespace
}  // namespace velk::test
