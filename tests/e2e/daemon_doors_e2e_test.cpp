// The doors of a real velkd besides its ports: the command line, its configuration file while it
// runs, and signals. What it does not know is refused before anything is started; a reload
// never makes new secrets; a hang-up reloads instead of ending it.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/running_daemon.hpp"
#include "platform/program_output.hpp"
#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool authenticates(int port, const std::string& token) {
    TypedClient c(port, Scripted{});
    wire::client_message::Auth auth;
    auth.token = token;
    const auto result = c.auth(auth);
    return result && result->success;
}

// Ends with `status` before starting anything: no configuration or data is created.
TEST(DaemonDoors, CommandLineAnswersOrRefusesBeforeStartingAnything) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "usage: velkd", ""},
        {{"-h"}, 0, "usage: velkd", ""},
        {{"--bogus"}, 2, "", "velkd: unknown option '--bogus'\nusage: velkd"},
        {{"-x"}, 2, "", "unknown option '-x'"},
        {{"serve"}, 2, "", "unexpected argument 'serve'"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto config = dir.path() / "config" / "config.toml";
        VelkdProcess::Options opts;
        opts.write_config = false;
        opts.args = {"--config", config.string()};
        opts.args.insert(opts.args.end(), c.args.begin(), c.args.end());
        const RefusedStart run = start_refused(dir.path(), opts);
        EXPECT_EQ(run.status, c.status) << c.args[0];
        EXPECT_NE(run.out.find(c.out), std::string::npos) << c.args[0] << ": " << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << c.args[0] << ": " << run.err;
        EXPECT_FALSE(fs::exists(dir.path() / "config")) << c.args[0];
        EXPECT_FALSE(fs::exists(dir.path() / "data")) << c.args[0];
    }
    // `--config` without its path is refused too.
    TempDir dir;
    VelkdProcess::Options opts;
    opts.write_config = false;
    opts.args = {"--config"};
    const RefusedStart run = start_refused(dir.path(), opts);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("option '--config' requires a path"), std::string::npos) << run.err;
}

// Options as users type them: a value joined to its option with '=' is the option's value, and
// every --help names the options and the environment its program reads.
TEST(DaemonDoors, OptionsTakeJoinedValuesAndHelpNamesWhatIsRead) {
    TempDir dir;
    VelkdProcess::Options opts;
    opts.args = {"--config=" + (dir.path() / "config.toml").string()};
    auto daemon = start_healthy(dir.path(), opts);
    EXPECT_TRUE(fs::exists(dir.path() / "data" / "velkd.lock"));
    EXPECT_EQ(daemon->stop(), 0);

    auto velkd_help = platform::run_program(VELKD_BINARY, {"--help"}, 30s);
    EXPECT_EQ(velkd_help.exit_code, 0);
    for (const char* named : {"--config PATH", "--config=PATH", "migrate-layout", "--journal-dir DIR", "SPDLOG_LEVEL",
                              "NO_COLOR", "OPENROUTER_API_KEY", "VELKD_ADVERTISE_ADDRESS", "VELKD_MDNS_INTERFACES"})
        EXPECT_NE(velkd_help.out.find(named), std::string::npos) << named << " in\n" << velkd_help.out;

    const std::string velk = (fs::path(VELKD_BINARY).parent_path() / "velk").string();
    struct Help {
        std::vector<std::string> command;
        std::vector<std::string> named;
    };
    const std::vector<Help> helps = {
        {{"cert"}, {"usage: velk cert", "--config PATH", "--name NAME"}},
        {{"team", "mcp"},
         {"usage: velk team mcp", "VELK_TEAM_ID", "VELK_SESSION_ID", "VELK_DAEMON_SOCKET", "VELK_TOKEN", "VELK_TLS"}},
        {{"chat", "mcp"}, {"usage: velk chat mcp", "VELK_CHAT_ID", "VELK_DAEMON_SOCKET", "VELK_TOKEN"}},
    };
    for (const auto& h : helps) {
        auto args = h.command;
        args.push_back("--help");
        auto run = platform::run_program(velk, args, 30s);
        EXPECT_EQ(run.exit_code, 0) << h.command[0];
        for (const auto& named : h.named)
            EXPECT_NE(run.out.find(named), std::string::npos) << named << " in\n" << run.out;
    }
    // Joined values reach the command: here it goes on to ask Tailscale, which this PATH lacks.
    write_file(dir.path() / "config.toml", "port = 1\n");
    platform::ProgramRun cert;
    cert.program = velk;
    cert.args = {"cert", "--config=" + (dir.path() / "config.toml").string(), "--name=host.example"};
    cert.env = {{"PATH", (dir.path() / "no-tools").string()}};
    cert.limit = 30s;
    auto issued = platform::run_program(cert);
    EXPECT_EQ(issued.exit_code, 1) << issued.err;
    EXPECT_NE(issued.err.find("cannot run tailscale"), std::string::npos) << issued.err;
    auto unknown = platform::run_program(velk, {"cert", "--conf=x"}, 30s);
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_NE(unknown.err.find("unknown option --conf\nusage: velk cert"), std::string::npos) << unknown.err;
}

// The lines of standard error from the one that starts the fatal error ("Error: ", after the
// journal's priority when there is one) to the end.
std::vector<std::string> fatal_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("Error: ");
        if (!out.empty() || at == 0 || (at == 3 && line[0] == '<')) out.push_back(line);
    }
    return out;
}

// A configuration the daemon cannot run with ends it with status 1, as every failed start does;
// in the journal each line of the error has the error priority.
TEST(DaemonDoors, ConfigurationErrorsExitWithStatusOne) {
    const std::string port = "port = " + std::to_string(free_loopback_port()) + "\n";
    struct Case {
        std::string text, message;
        bool untouched = true;  // a file that loads is repaired and saved before it is used
    };
    const std::vector<Case> cases = {
        {"", "is empty"},
        {" \n\t\n", "is empty"},
        {"bind = \"127.0.0.1\"\n" + port + "token = \"   \"\n", "`token`", false},
        {"bind = \"127.0.0.1\"\nport = 65536\n", "expected a whole number from 0 to 65535"},
    };
    for (const auto& [text, message, untouched] : cases) {
        TempDir dir;
        write_file(dir.path() / "config.toml", text);
        VelkdProcess::Options opts;
        opts.write_config = false;
        opts.journal_stream = true;
        const RefusedStart run = start_refused(dir.path(), opts);
        EXPECT_EQ(run.status, 1) << text;
        EXPECT_NE(run.err.find(message), std::string::npos) << text << ": " << run.err;
        const auto fatal = fatal_lines(run.err);
        ASSERT_FALSE(fatal.empty()) << run.err;
        EXPECT_EQ(fatal.front().rfind("<3>Error: ", 0), 0u) << fatal.front();
        for (const auto& line : fatal) EXPECT_EQ(line.rfind("<3>", 0), 0u) << line;
        if (untouched) {
            EXPECT_EQ(read_file(dir.path() / "config.toml"), text);
        }
    }
}

// An emptied file, or one whose secrets are gone or blank, leaves the running configuration as it
// was: nothing is written or generated, and the next start refuses the empty file.
TEST_F(RunningDaemon, AReloadNeverMakesNewSecrets) {
    const std::string refused = "failed to reload config - keeping existing config";
    const auto generated = occurrences(daemon->stderr_text(), "auto-generating");  // the first start's
    std::ofstream(daemon->config_path(), std::ios::trunc).close();                 // `: > config.toml`
    ASSERT_TRUE(logged_times(refused, 1));
    EXPECT_NE(daemon->stderr_text().find("is empty"), std::string::npos);
    // Once per reload: a hang-up reloads again and logs it once more, nothing in between.
    daemon->signal(SIGHUP);
    ASSERT_TRUE(logged_times("SIGHUP received - reloading config.toml", 1));
    ASSERT_TRUE(logged_times(refused, 2));
    EXPECT_EQ(occurrences(daemon->stderr_text(), refused), 2u);
    EXPECT_EQ(read_file(daemon->config_path()), "");

    // A file without its secrets, or with a blank token, is refused the same way.
    const std::vector<std::string> stripped = {
        std::regex_replace(original, std::regex("\ntoken = \"[^\"]*\""), ""),
        std::regex_replace(original, std::regex("\ntoken = \"[^\"]*\""), "\ntoken = \"   \""),
        std::regex_replace(original, std::regex("cluster_token = \"[^\"]*\""), "cluster_token = \" \""),
        std::regex_replace(original, std::regex("ssh_secret_key = \"[^\"]*\"\n"), ""),
    };
    std::size_t reloads = 2;
    for (const auto& text : stripped) {
        ASSERT_NE(text, original);
        write_file(daemon->config_path(), text);
        ASSERT_TRUE(logged_times(refused, ++reloads)) << text;
        EXPECT_EQ(read_file(daemon->config_path()), text);
    }

    EXPECT_TRUE(authenticates(daemon->port(), token));
    EXPECT_TRUE(authenticates(daemon->port(), cluster_token));
    EXPECT_FALSE(authenticates(daemon->port(), "   "));
    EXPECT_EQ(http_get(daemon->port(), "/health").body, "ok");
    EXPECT_EQ(daemon->stderr_text().find("restart required"), std::string::npos);
    EXPECT_EQ(occurrences(daemon->stderr_text(), "auto-generating"), generated);

    std::ofstream(daemon->config_path(), std::ios::trunc).close();
    ASSERT_TRUE(logged_times(refused, ++reloads));
    EXPECT_EQ(daemon->stop(), 0);
    const auto next = VelkdProcess::same_installation(*daemon);
    EXPECT_EQ(start_refused(*next).status, 1);
    EXPECT_EQ(read_file(daemon->config_path()), "");
}

// A hang-up reloads the file as an edit does, and the daemon runs on and stops cleanly.
TEST_F(RunningDaemon, HangupReloadsTheConfiguration) {
    const auto lock = daemon->data_dir() / "velkd.lock";
    ASSERT_TRUE(fs::exists(lock));
    for (std::size_t i = 1; i <= 3; ++i) {
        daemon->signal(SIGHUP);
        ASSERT_TRUE(logged_times("SIGHUP received - reloading config.toml", i));
        ASSERT_TRUE(logged_times("config hot-reload complete", i));
    }
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(http_get(daemon->port(), "/health").body, "ok");
    EXPECT_TRUE(authenticates(daemon->port(), token));
    EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
}  // namespace velk::test
