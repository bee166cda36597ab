// A daemon runs a cluster node only when its config.toml held a [cluster] section when it was
// read: without one it opens no peer server and answers node-targeted requests as a standalone
// daemon, so several run side by side; with one it opens its peer server (even without peers),
// logs its start, answers for its own id, and fails to start on a peer port in use once it names a
// member (without one it waits for the port).
#include <gtest/gtest.h>

#include <filesystem>

#include "support/local_account.hpp"
#include "support/taken_port.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace sm = wire::server_message;

const std::string kToken = "cluster-mode-token";

VelkdProcess::Options options(bool cluster_section, std::string extra = {}) {
    VelkdProcess::Options o;
    o.extra_config = "token = \"" + kToken + "\"\n" + extra;
    o.cluster_section = cluster_section;
    return o;
}

// The one reply of type T to `request`.
template <typename T>
T answer(VelkdProcess& d, const wire::ClientMessage& request) {
    TypedClient c(d.port(), kToken);
    c.send(request);
    auto reply = c.next<T>({}, 30s);
    EXPECT_TRUE(reply) << wire::serialize_client_message(request) << "\n" << d.stderr_text();
    return reply.value_or(T{});
}

wire::client_message::NewSession shell_on(const std::filesystem::path& dir, const Uuid& node) {
    wire::client_message::NewSession m;
    m.working_dir = dir.string();
    m.mode = wire::SessionMode::Pty;
    m.command = "/bin/sh";
    m.node_id = node;
    return m;
}

TEST(ClusterModeE2e, WithoutAClusterSectionTwoDaemonsRunStandaloneSideBySide) {
    TempDir a_dir, b_dir;
    VelkdProcess a(a_dir.path(), options(false)), b(b_dir.path(), options(false));
    a.start();
    b.start();
    ASSERT_TRUE(a.wait_healthy());
    ASSERT_TRUE(b.wait_healthy());
    for (auto* d : {&a, &b}) {
        const std::string log = d->stderr_text();
        for (const char* line : {"peer server listening", "cluster peer server started", "cluster mode enabled"})
            EXPECT_EQ(log.find(line), std::string::npos) << line;
        const Uuid other = Uuid::new_v4();
        auto refused = answer<sm::Error>(*d, shell_on(a_dir.path(), other));
        EXPECT_EQ(refused.message, "node_id targeting requires cluster mode");
        auto notes = answer<sm::NoteError>(*d, wire::client_message::ListNotes{other.to_string()});
        EXPECT_EQ(notes.message, "cannot route Notes to an explicit node while this daemon is not clustered");
    }
}

// What the README says a start listens on: the first start of an installation opens no peer
// port, but the [cluster] table it writes makes every later start a node that does, on the
// `bind` host, except that 127.0.0.1 opens it on every address; another loopback address keeps
// both ports on loopback.
TEST(ClusterModeE2e, AFirstStartsOwnClusterTableOpensThePeerPortOfTheNextStart) {
    const struct {
        std::string bind;
        std::string peer_host;
    } binds[] = {{"127.0.0.1", "0.0.0.0"}, {"127.0.0.2", "127.0.0.2"}};
    for (const auto& b : binds) {
        SCOPED_TRACE(b.bind);
        TempDir dir;
        VelkdProcess::Options o = options(false);
        o.bind = b.bind;
        VelkdProcess first(dir.path(), o);
        first.start();
        ASSERT_TRUE(first.wait_healthy());
        EXPECT_EQ(first.stderr_text().find("peer server listening"), std::string::npos);
        ASSERT_EQ(first.stop(), 0);
        // The table it wrote, on a port of this test's own.
        std::string text = read_file(first.config_path());
        const auto at = text.find("peer_port = 9179\n");
        ASSERT_NE(at, std::string::npos) << text;
        const int peer_port = free_loopback_port();
        text.replace(at, 16, "peer_port = " + std::to_string(peer_port));
        write_file(first.config_path(), text);
        auto next = VelkdProcess::same_installation(first);
        next->start();
        ASSERT_TRUE(next->wait_healthy());
        const std::string log = next->stderr_text();
        EXPECT_NE(log.find("peer server listening addr=" + b.peer_host + ":" + std::to_string(peer_port)),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("listening on ws:// addr=" + b.bind + ":"), std::string::npos) << log;
    }
}

// A client that names the node it talks to, as it is shown it, is served there.
TEST(ClusterModeE2e, AStandaloneDaemonServesANewSessionNamingItsOwnNode) {
    TempDir dir;
    VelkdProcess d(dir.path(), options(false));
    d.start();
    ASSERT_TRUE(d.wait_healthy());
    const auto status = answer<sm::ClusterStatus>(d, wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus));
    const Uuid own = status.cluster.node_id;
    ASSERT_FALSE(own.is_nil());
    auto mine = shell_on(dir.path(), own);
    mine.name = "mine";
    auto created = answer<sm::SessionCreated>(d, mine);
    EXPECT_EQ(created.session.name, "mine") << d.stderr_text();
}

TEST(ClusterModeE2e, WithAClusterSectionThePeerServerOpensAndTheNodeAnswersForItself) {
    TempDir dir;
    const int peer_port = free_loopback_port();
    const Uuid id = Uuid::new_v4();
    VelkdProcess d(dir.path(), options(true, "[cluster]\nnode_id = \"" + id.to_string() +
                                                 "\"\npeer_port = " + std::to_string(peer_port) + "\n"));
    d.start();
    ASSERT_TRUE(d.wait_healthy());
    const std::string log = d.stderr_text();
    EXPECT_NE(log.find("peer server listening addr=0.0.0.0:" + std::to_string(peer_port)), std::string::npos) << log;
    EXPECT_NE(log.find("cluster peer server started peer_bind=0.0.0.0:" + std::to_string(peer_port)),
              std::string::npos);
    EXPECT_NE(log.find("cluster mode enabled node_id=" + id.to_string() + " peers=[]"), std::string::npos);
    // No peers: its own id is still its own.
    auto notes = answer<sm::NoteError>(d, wire::client_message::ListNotes{id.to_string()});
    EXPECT_EQ(notes.message, "notes vault is not configured on this node (add a [notes] section to config.toml)");

    // A second daemon with a member on the same peer port does not start, and says which key to change.
    TempDir other_dir;
    VelkdProcess other(other_dir.path(),
                       options(true, "[cluster]\npeer_port = " + std::to_string(peer_port) +
                                         "\npeers = [\"127.0.0.1:" + std::to_string(free_loopback_port()) + "\"]\n"));
    other.start();
    EXPECT_EQ(other.wait_exit(60s), 1);
    const std::string failure = other.stderr_text();
    EXPECT_NE(failure.find("binding peer server to 0.0.0.0:" + std::to_string(peer_port)), std::string::npos)
        << failure;
    EXPECT_NE(failure.find("Address already in use"), std::string::npos) << failure;
    EXPECT_NE(failure.find("choose another port with `[cluster] peer_port` in config.toml"), std::string::npos)
        << failure;
    EXPECT_EQ(failure.find("listening on ws://"), std::string::npos);
    // The log file has it too, for a daemon that a restart started without standard error.
    const std::string logged = read_file(other.data_dir() / "velkd.log");
    EXPECT_NE(logged.find("ERROR velk_daemon: Error: binding peer server to 0.0.0.0:" + std::to_string(peer_port)),
              std::string::npos)
        << logged;
}

// The peer port held by another account of the host: a daemon that names a member does not start
// and names the key to change; one that names none serves without its peer server, says so once,
// and listens there as soon as the port is free.
TEST(ClusterModeE2e, APeerPortAnotherAccountHoldsKeepsOnlyAMemberDown) {
    std::string why;
    const auto account = LocalAccount::create("pp", why);
    if (!account) GTEST_SKIP() << why;
    const int peer_port = free_loopback_port();
    const std::string port_text = std::to_string(peer_port);
    TakenPort held(*account, peer_port);
    ASSERT_TRUE(held.listening()) << "the account could not listen on port " << peer_port;

    TempDir member_dir;
    VelkdProcess member(member_dir.path(),
                        options(true, "[cluster]\npeer_port = " + port_text +
                                          "\npeers = [\"127.0.0.1:" + std::to_string(free_loopback_port()) + "\"]\n"));
    member.start();
    EXPECT_EQ(member.wait_exit(60s), 1);
    const std::string failure = member.stderr_text();
    EXPECT_NE(failure.find("binding peer server to 0.0.0.0:" + port_text +
                           ": Address already in use (another program "
                           "listens there; choose another port with `[cluster] peer_port` in config.toml)"),
              std::string::npos)
        << failure;

    TempDir alone_dir;
    VelkdProcess alone(alone_dir.path(), options(true, "[cluster]\npeer_port = " + port_text + "\n"));
    alone.start();
    ASSERT_TRUE(alone.wait_healthy()) << alone.stderr_text();
    const std::string warning =
        "WARN velk_daemon::cluster::transport: peer port taken - serving without a peer server "
        "and trying it again in the background; choose another port with `[cluster] peer_port` "
        "in config.toml peer_bind=0.0.0.0:" +
        port_text;
    EXPECT_TRUE(wait_until([&] { return alone.stderr_text().find(warning) != std::string::npos; }, 30s))
        << alone.stderr_text();
    // It serves its clients meanwhile.
    const auto status = answer<sm::ClusterStatus>(alone, wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus));
    EXPECT_FALSE(status.cluster.node_id.is_nil());

    held.stop();
    held.heard();
    const std::string listening = "peer server listening addr=0.0.0.0:" + port_text;
    EXPECT_TRUE(wait_until([&] { return alone.stderr_text().find(listening) != std::string::npos; }, 60s))
        << alone.stderr_text();
    const std::string log = alone.stderr_text();
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << "warned more than once\n" << log;
    EXPECT_EQ(alone.stop(), 0);
}

// A member without peers tells a client the cluster's status as soon as it is let in, unasked,
// and again once a fresh sample of the host's metrics is taken.
TEST(ClusterModeE2e, AMemberWithoutPeersPushesItsStatusAfterAuthAndAfterAMetricsSample) {
    TempDir dir;
    VelkdProcess d(dir.path(), options(true));
    d.start();
    ASSERT_TRUE(d.wait_healthy());
    TypedClient c(d.port(), kToken);
    auto first = c.next<sm::ClusterStatus>({}, 30s);
    ASSERT_TRUE(first) << d.stderr_text();
    EXPECT_TRUE(c.next<sm::ClusterStatus>({}, 60s)) << d.stderr_text();
}

}  // namespace
}  // namespace velk::test
