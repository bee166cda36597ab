// Edits of config.toml under running daemons: a new cluster token and a new peer reach the peer
// links without a restart; a typo is named at the start and kept by the daemon's own saves.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/cluster_fixture.hpp"
#include "support/daemon_fixture.hpp"
#include "support/typed_client.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

TEST(ConfigReloadE2e, AnEditedClusterTokenAndANewPeerLinkRunningNodes) {
    TestCluster::Options options;
    options.nodes = 2;
    options.linked = false;
    TestCluster cluster(options);
    for (int i = 0; i < 2; ++i) cluster.start(i);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(cluster.wait_healthy(i));
        ASSERT_TRUE(wait_until(
            [&] { return cluster.process(i).stderr_text().find("config watcher started") != std::string::npos; }, 30s));
    }
    // The first node takes a new token and learns of the second, which still has the old one:
    // its hello, with the new token, is refused. Once the second takes the new token too, the
    // first's next dial links them.
    auto edit = [&](int i, bool add_peer) {
        auto& p = cluster.process(i);
        std::string text = std::regex_replace(read_file(p.config_path()), std::regex(R"(cluster_token = "[^"]*")"),
                                              R"(cluster_token = "edited-shared-secret")");
        if (add_peer)
            text = std::regex_replace(text, std::regex(R"(peers = \[[^\]]*\])"),
                                      "peers = [\"" + cluster.node(1).peer_address() + "\"]");
        std::ofstream(p.config_path()) << text;
        return wait_until(
            [&] { return p.stderr_text().find("cluster_token changed - applying live update") != std::string::npos; },
            30s);
    };
    ASSERT_TRUE(edit(0, true));
    ASSERT_TRUE(wait_until(
        [&] { return cluster.process(0).stderr_text().find("new peer detected in config") != std::string::npos; }, 30s));
    ASSERT_TRUE(wait_until(
        [&] { return cluster.process(1).stderr_text().find("invalid cluster token") != std::string::npos; }, 90s));
    EXPECT_EQ(cluster.peers_connected(1), 0);

    ASSERT_TRUE(edit(1, false));
    EXPECT_TRUE(cluster.wait_peers(0, 1, 120s));
    EXPECT_TRUE(cluster.wait_peers(1, 1, 120s));
}

std::size_t times_said(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class ConfigUnknownKeys : public DaemonTest {};

TEST_F(ConfigUnknownKeys, AreNamedAtStartAndKeptBySettingsChanges) {
    VelkdProcess::Options options;
    // Lines 1 and 2 are the fixture's bind and port.
    options.extra_config = "token = \"" + kTestToken + "\"\n"
                           "# where the daemon's log goes\n"
                           "log_fliter = \"debug\"\n"
                           "[tunel]\n"
                           "enabled = true   # the relay, some day\n";
    start_daemon(options);
    const std::string file = daemon->config_path().string();
    const std::string key_warning = "unknown key `log_fliter` at line 5 of " + file +
                                    " (did you mean `log_filter`?); kept, not used";
    const std::string section_warning =
        "unknown section `tunel` at line 6 of " + file + " (did you mean `tunnel`?); kept, not used";
    const std::string started = daemon->stderr_text();
    EXPECT_EQ(times_said(started, key_warning), 1u) << started;
    EXPECT_EQ(times_said(started, section_warning), 1u) << started;

    // A settings change the daemon saves to the file.
    TypedClient client(daemon->port(), kTestToken);
    wire::RemoteUpdateSettings settings;
    settings.manifest_url = "https://127.0.0.1:9/";
    settings.auto_check = false;
    settings.interval_secs = 4321;
    client.send(cm::SetRemoteUpdateSettings{settings});
    ASSERT_TRUE(client.next<sm::RemoteUpdateSettings>());
    const std::string saved = read_file(daemon->config_path());
    ASSERT_NE(saved.find("interval_secs = 4321\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\nlog_fliter = \"debug\"\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\n[tunel]\nenabled = true   # the relay, some day\n"), std::string::npos) << saved;

    // The reload that follows the save finds nothing new to say.
    EXPECT_TRUE(wait_until([&] { return daemon->stderr_text().find("config hot-reload complete") != std::string::npos; },
                           std::chrono::seconds(30)));
    const std::string later = daemon->stderr_text();
    EXPECT_EQ(times_said(later, key_warning), 1u) << later;
    EXPECT_EQ(times_said(later, section_warning), 1u) << later;

    // And the next start finds them where the user wrote them.
    restart_daemon();
    const std::string again = daemon->stderr_text();
    EXPECT_EQ(times_said(again, "unknown key `log_fliter` at line 5 of " + file), 1u) << again;
    EXPECT_EQ(times_said(again, "unknown section `tunel` at line "), 1u) << again;
}

}  // namespace
}  // namespace velk::test
