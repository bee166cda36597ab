// What another node may drive on this one: a restart, a TLS set-up through the velk CLI and the
// tunnel switch, each acknowledged to the driving peer before the daemon restarts.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>

#include "support/cluster_fixture.hpp"
#include "support/held_process.hpp"
#include "support/peer_frames.hpp"
#include "support/ws_test_client.hpp"
#include "util/uuid.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace pm = wire::peer_message;

// One daemon and a peer of our own that drives it.
class PeerActionsE2e : public ::testing::Test {
protected:
    PeerActionsE2e() : cluster_(options()) {}
    static TestCluster::Options options() {
        TestCluster::Options o;
        o.nodes = 1;
        o.token = kTestToken;
        o.cluster_token = kTestClusterToken;
        // A switched-on tunnel must not reach out past loopback.
        o.extra_config = "[tunnel]\nrelay_url = \"https://127.0.0.1:9\"\n";
        o.unset_env = {"NOTIFY_SOCKET", "INVOCATION_ID", "MANAGERPID"};
        o.installation = "install";
        return o;
    }
    void start(const std::string& velk_script) {
        fs::create_directories(dir() / "bin");
        write_file(dir() / "bin" / "velk", velk_script);
        fs::permissions(dir() / "bin" / "velk", fs::perms::owner_all);
        cluster_.start(0, {{"PATH", (dir() / "bin").string() + ":" + std::getenv("PATH")}});
        process_ = &cluster_.process(0);
        ASSERT_TRUE(cluster_.wait_healthy(0));
    }
    const fs::path& dir() { return cluster_.node(0).dir->path(); }
    // The daemon ends its run and a new copy serves the same installation.
    void expect_restarted(const std::string& line) {
        const pid_t old_pid = process_->pid();
        ASSERT_EQ(process_->wait_exit(), 0) << process_->stderr_text();
        EXPECT_NE(process_->stderr_text().find(line), std::string::npos) << process_->stderr_text();
        ASSERT_TRUE(await_replacement(*process_, old_pid, replacement_, [&] {
            return http_get(process_->port(), "/health").body == "ok";
        })) << process_->stderr_text();
    }
    // The replacement is not the test's child: stopped through its pidfd when the test ends.

    TestCluster cluster_;
    VelkdProcess* process_ = nullptr;
    HeldProcess replacement_;
};

TEST_F(PeerActionsE2e, RestartIsAcknowledgedThenHappens) {
    start("#!/bin/sh\nexit 0\n");
    auto peer = fake_peer(cluster_.node(0).peer_port, kTestClusterToken);
    send_peer(*peer, wire::PeerMessage(wire::PeerMessage::Kind::RestartNode));
    auto ack = read_peer<pm::RestartNodeAck>(*peer, 30s);
    ASSERT_TRUE(ack) << process_->stderr_text();
    EXPECT_TRUE(ack->ok);
    EXPECT_EQ(ack->message, "restarting");
    expect_restarted("cluster bridge: restarting daemon now (peer-driven)");
}

TEST_F(PeerActionsE2e, TlsSetUpRunsTheCliAndRestartsOnlyWhenItSucceeds) {
    const fs::path args = dir() / "velk.args";
    // Fails with exit 3 until the marker exists. The daemon's own version probe of the CLI,
    // which may run meanwhile, is not recorded.
    const fs::path marker = dir() / "cert-works";
    start("#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nprintf '%s\\n' \"$@\" > '" + args.string() + "'\nif [ -e '" +
          marker.string() + "' ]; then exit 0; fi\necho 'no tailnet here' >&2\nexit 3\n");
    auto peer = fake_peer(cluster_.node(0).peer_port, kTestClusterToken);
    send_peer(*peer, pm::EnableTls{});
    auto failed = read_peer<pm::EnableTlsAck>(*peer, 60s);
    ASSERT_TRUE(failed) << process_->stderr_text();
    EXPECT_FALSE(failed->ok);
    EXPECT_EQ(failed->message, "velk cert failed (exit 3): no tailnet here");
    EXPECT_EQ(read_file(args), "cert\n--config\n" + process_->config_path().string() + "\n");
    EXPECT_TRUE(process_->running());

    write_file(marker, "");
    send_peer(*peer, pm::EnableTls{"box.tail.example"});
    auto ok = read_peer<pm::EnableTlsAck>(*peer, 60s);
    ASSERT_TRUE(ok) << process_->stderr_text();
    EXPECT_TRUE(ok->ok);
    EXPECT_EQ(ok->message, "certificate provisioned, restarting");
    EXPECT_EQ(read_file(args), "cert\n--config\n" + process_->config_path().string() + "\n--name\nbox.tail.example\n");
    expect_restarted("cluster bridge: restarting daemon after TLS cert provisioning");
}

TEST_F(PeerActionsE2e, TunnelSwitchIsSavedThenRestarts) {
    start("#!/bin/sh\nexit 0\n");
    auto peer = fake_peer(cluster_.node(0).peer_port, kTestClusterToken);
    send_peer(*peer, pm::SetTunnelEnabled{true, 1765000000000});
    auto ack = read_peer<pm::SetTunnelEnabledAck>(*peer, 30s);
    ASSERT_TRUE(ack) << process_->stderr_text();
    EXPECT_TRUE(ack->ok);
    EXPECT_EQ(ack->message, "tunnel enabled, restarting");
    const std::string config = read_file(process_->config_path());
    EXPECT_NE(config.find("enabled_updated_at = 1765000000000"), std::string::npos) << config;
    EXPECT_NE(config.find("secret_key"), std::string::npos) << config;
    expect_restarted("cluster bridge: restarting daemon after tunnel toggle");
}

}  // namespace
}  // namespace velk::test
