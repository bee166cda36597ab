// The log as an operator reads it at the default filter: where the daemon listens, a reload asked
// for and the stop; a client that leaves is no error; a start refused for its file names the
// file, the key and what fits there.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <csignal>
#include <regex>
#include <sstream>

#include "support/daemon_fixture.hpp"
#include "support/typed_client.hpp"
#include "support/ws_test_client.hpp"

namespace velk::test {
namespace operator_log_e2e {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> log_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

class OperatorLog : public DaemonTest {};

TEST_F(OperatorLog, TheDefaultFilterTellsWhereItListensWhatItReloadsAndThatItStopped) {
    VelkdProcess::Options options;
    options.unset_env.push_back("SPDLOG_LEVEL");
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    start_daemon(options);
    const auto peer_port = toml::parse_file(daemon->config_path().string())["cluster"]["peer_port"].value<int64_t>();
    ASSERT_TRUE(peer_port);
    const std::string client =
        "INFO velk_daemon::lifecycle: listening on ws:// addr=127.0.0.1:" + std::to_string(daemon->port());
    const std::regex peer("INFO velk_daemon::cluster::transport: peer server listening addr=[^ ]+:" +
                          std::to_string(*peer_port) + " tls=false");
    ASSERT_TRUE(wait_until([&] { return std::regex_search(daemon->stderr_text(), peer); }, 30s))
        << daemon->stderr_text();
    EXPECT_NE(daemon->stderr_text().find(client), std::string::npos) << daemon->stderr_text();

    // Clients come and go, one of them without a word.
    {
        TypedClient polite(daemon->port(), kTestToken);
        WsTestClient abrupt(daemon->port(), kTestToken);
        abrupt.close();
    }
    daemon->signal(SIGHUP);
    ASSERT_TRUE(wait_until(
        [&] {
            return daemon->stderr_text().find("INFO velk_daemon::lifecycle: SIGHUP received - reloading config.toml") !=
                   std::string::npos;
        },
        30s))
        << daemon->stderr_text();
    EXPECT_EQ(daemon->stop(), 0);
    const std::string all = daemon->stderr_text();
    const auto lines = log_lines(all);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(all.find("INFO velk_daemon::lifecycle: SIGTERM received, shutting down"), std::string::npos) << all;
    EXPECT_NE(lines.back().find("INFO velk_daemon::lifecycle: daemon stopped"), std::string::npos) << all;
    // Nothing of that was a warning or an error.
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(" WARN "), std::string::npos) << line;
        EXPECT_EQ(line.find(" ERROR "), std::string::npos) << line;
    }
}

// A client still connected when the daemon stops is let go, not failed.
TEST_F(OperatorLog, AClientHeldAcrossTheStopIsNoReceiveError) {
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    start_daemon(options);
    TypedClient held(daemon->port(), kTestToken);
    EXPECT_EQ(daemon->stop(), 0);
    const std::string all = daemon->stderr_text();
    EXPECT_NE(all.find("client disconnected"), std::string::npos) << all;
    EXPECT_EQ(all.find("WebSocket receive error"), std::string::npos) << all;
}

// Each reload, whether the file changed under the daemon or SIGHUP asked for it, says in one line
// at the default filter which settings it put in force: the new values of keys that hold no
// secret, the names of those that do, the keys that went; what only a restart applies is warned of
// apart.
TEST_F(OperatorLog, EachReloadSaysWhichSettingsItApplied) {
    for (const bool hangup : {false, true}) {
        SCOPED_TRACE(hangup ? "SIGHUP" : "the file changed");
        VelkdProcess::Options options;
        options.unset_env.push_back("SPDLOG_LEVEL");
        options.extra_config = "token = \"" + kTestToken + "\"\n";
        start_daemon(options, hangup ? "hangup" : "watched");
        const auto said = [&](const std::string& part) {
            return wait_until([&] { return daemon->stderr_text().find(part) != std::string::npos; }, 30s);
        };
        const std::string complete = "INFO velk_daemon::lifecycle: config hot-reload complete applied=";
        std::filesystem::path file = daemon->config_path();
        if (hangup) {
            // Edits the watcher does not see: the file it watches is a link to one elsewhere.
            std::filesystem::create_directories(daemon->dir() / "elsewhere");
            file = daemon->dir() / "elsewhere" / "config.toml";
            std::filesystem::rename(daemon->config_path(), file);
            std::filesystem::create_symlink(file, daemon->config_path());
            ASSERT_TRUE(said(complete + "nothing")) << daemon->stderr_text();
        }
        const auto reload = [&](const std::string& text, const std::string& applied) {
            const std::size_t before = daemon->stderr_text().size();
            write_file(file, text);
            if (hangup) daemon->signal(SIGHUP);
            const bool seen = wait_until(
                [&] { return daemon->stderr_text().find(complete + applied, before) != std::string::npos; }, 30s);
            EXPECT_TRUE(seen) << complete + applied << " in\n" << daemon->stderr_text().substr(before);
        };
        const std::string original = read_file(file);
        const std::string port_line = "port = " + std::to_string(daemon->port()) + "\n";
        ASSERT_NE(original.find(port_line), std::string::npos) << original;
        std::string edited =
            std::regex_replace(original, std::regex(port_line), "port = 1\ndefault_pty_shell = \"/bin/zsh\"\n");
        edited += "\n[env]\nANTHROPIC_API_KEY = \"sk-ant-reloaded\"\n[openrouter]\napi_key = \"sk-or-reloaded\"\n";
        reload(edited,
               "\"default_pty_shell=\\\"/bin/zsh\\\", env.ANTHROPIC_API_KEY (secret), openrouter.api_key (secret)\"");
        EXPECT_TRUE(said("config change: `port` changed - restart required for this to take effect"));
        reload(std::regex_replace(edited, std::regex("default_pty_shell = \"/bin/zsh\"\n"), ""),
               "\"default_pty_shell (removed)\"");
        for (const char* secret : {"sk-or-reloaded", "sk-ant-reloaded"})
            EXPECT_EQ(daemon->stderr_text().find(secret), std::string::npos) << secret;
        EXPECT_EQ(daemon->stop(), 0);
    }
}

// At the default filter the log tells who signed in from where, and which sessions started (and
// for which client) and ended; it never tells a token.
TEST_F(OperatorLog, TheDefaultFilterTellsOfSignInsAndOfSessionsStartedAndEnded) {
    VelkdProcess::Options options;
    options.unset_env.push_back("SPDLOG_LEVEL");
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    start_daemon(options);
    const auto said = [&](const std::string& part) {
        return wait_until([&] { return daemon->stderr_text().find(part) != std::string::npos; }, 30s);
    };
    TypedClient c(daemon->port(), kTestToken, "desk-app");
    EXPECT_TRUE(said("INFO velk_daemon::activity: client signed in client=desk-app peer=127.0.0.1:"))
        << daemon->stderr_text();
    const auto start = [&](const std::string& name, const std::string& script) {
        wire::client_message::NewSession m;
        m.working_dir = dir.path().string();
        m.mode = wire::SessionMode::Pty;
        m.name = name;
        m.command = "/bin/sh";
        m.arguments = std::vector<std::string>{"-c", script};
        c.send(m);
        auto created = c.next<wire::server_message::SessionCreated>(
            [&](const wire::server_message::SessionCreated& s) { return s.session.name == name; }, 60s);
        EXPECT_TRUE(created) << name;
        return created ? created->session.id.to_string() : std::string("none");
    };
    const std::string ends = start("ends", "sleep 1; exit 3");
    const std::string kept = start("kept", "sleep 300");
    EXPECT_TRUE(said("INFO velk_daemon::activity: session started session_id=" + ends + " name=ends mode=pty"));
    const std::string line = daemon->stderr_text().substr(daemon->stderr_text().find("session_id=" + ends));
    EXPECT_NE(line.substr(0, line.find('\n')).find("client=desk-app connection_id="), std::string::npos) << line;
    EXPECT_TRUE(said("INFO velk_daemon::activity: session ended session_id=" + ends + " name=ends exit_code=3"))
        << daemon->stderr_text();
    c.send(wire::client_message::KillSession{Uuid::parse(kept)});
    EXPECT_TRUE(said("INFO velk_daemon::activity: session ended session_id=" + kept + " name=kept killed=true"))
        << daemon->stderr_text();
    EXPECT_EQ(daemon->stderr_text().find(kTestToken), std::string::npos);
}

// A start refused for what config.toml says: the message names the file (or the keys and what
// they say), and says in words what would fit.
TEST(OperatorLogStart, ARefusedStartNamesTheFileTheKeyAndWhatFits) {
    struct Case {
        std::string text;
        std::function<std::string(const VelkdProcess&)> said;
    };
    const Case cases[] = {
        {"port = 65536\n",
         [](const VelkdProcess& d) {
             return "Error: parsing " + d.config_path().string() + ": TOML parse error at line 1, column 8";
         }},
        {"port = 65536\n", [](const VelkdProcess&) { return "expected a whole number from 0 to 65535"; }},
        {"output_keep_rows = -1\n",
         [](const VelkdProcess&) { return "expected a whole number from 0 to 9223372036854775807"; }},
        {"bind = \"127.0.0.1x\"\nport = 9178\ntoken = \"t\"\n",
         [](const VelkdProcess& d) {
             return "Error: invalid listen address 127.0.0.1x:9178 (`bind` = \"127.0.0.1x\", `port` = 9178 in " +
                    d.config_path().string() + "): invalid socket address syntax";
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        VelkdProcess::Options options;
        options.write_config = false;
        VelkdProcess daemon(dir.path(), options);
        write_file(daemon.config_path(), c.text);
        const RefusedStart run = start_refused(daemon);
        EXPECT_EQ(run.status, 1) << c.text;
        EXPECT_NE(run.err.find(c.said(daemon)), std::string::npos) << c.said(daemon) << " in\n" << run.err;
    }
}

}  // namespace
}  // namespace operator_log_e2e
}  // namespace velk::test
