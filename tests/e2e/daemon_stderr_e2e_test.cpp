// What velkd writes to standard error: under the journal each line carries its syslog priority,
// and colour goes to a terminal only, never with NO_COLOR.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <sstream>

#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"

namespace velk::test {
namespace {

// Every line of `text` as it was written.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Debug level lets DEBUG and INFO lines through, and the unreadable time limit adds a WARN line,
// so one run yields three of the four priorities looked for below.
VelkdProcess::Options logging_options() {
    VelkdProcess::Options options;
    options.env["SPDLOG_LEVEL"] = "debug";
    // A warning at start: the git time limit cannot be read.
    options.env["VELKD_GIT_TIMEOUT_SECS"] = "soon";
    return options;
}

TEST(DaemonStderr, JournalLinesStartWithTheirPriority) {
    for (bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "journal" : "plain file");
        TempDir dir;
        auto options = logging_options();
        options.journal_stream = journal;
        // Colour would be on but for the missing terminal.
        options.unset_env = {"NO_COLOR"};
        const auto daemon = start_healthy(dir.path(), options);
        EXPECT_EQ(daemon->stop(), 0);
        const auto err = daemon->stderr_text();
        // Checked in both runs: neither the journal nor a plain file is a terminal.
        EXPECT_EQ(err.find("\x1b["), std::string::npos) << err;
        std::map<std::string, int> seen;
        for (const auto& line : lines_of(err)) {
            for (const auto& [level, prefix] : std::vector<std::pair<std::string, std::string>>{
                     {" DEBUG ", "<7>"}, {"  INFO ", "<6>"}, {"  WARN ", "<4>"}, {" ERROR ", "<3>"}}) {
                // substr(1) drops one leading space, so " DEBUG " is sought as "DEBUG " and "
                // INFO " as " INFO ". A line naming none of the levels is passed over unchecked.
                // The first level found wins, because the break below keeps a line from being
                // counted twice.
                if (line.find(level.substr(1)) == std::string::npos) continue;
                ++seen[prefix];
                if (journal)
                    EXPECT_EQ(line.substr(0, 3), prefix) << line;
                else
                    EXPECT_NE(line[0], '<') << line;
                break;
            }
        }
        // Without these counts a run whose lines matched no level would pass. ERROR is left out,
        // since nothing here provokes one.
        EXPECT_GT(seen["<7>"], 0) << err;
        EXPECT_GT(seen["<6>"], 0) << err;
        EXPECT_GT(seen["<4>"], 0) << err;
    }
}

TEST(DaemonStderr, ColourOnlyOnATerminalWithoutNoColor) {
    for (bool no_color : {false, true}) {
        SCOPED_TRACE(no_color ? "NO_COLOR=1" : "NO_COLOR unset");
        int master = -1, slave = -1;
        char name[128];
        // Only the terminal's path is handed on, for the daemon's standard error; the test keeps
        // the master end to read from.
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        ::close(slave);
        TempDir dir;
        VelkdProcess::Options options;
        options.stderr_terminal = name;
        // Only the colour run touches the environment; the other relies on NO_COLOR already being
        // set for the daemon.
        if (!no_color) options.unset_env = {"NO_COLOR"};
        VelkdProcess daemon(dir.path(), options);
        daemon.start();
        // The terminal is read while the daemon writes to it, or a full terminal would stop it.
        std::string seen;
        // Takes whatever is waiting and returns after 20 ms of silence. Once no process holds the
        // slave end, poll keeps reporting a hangup while read fails, so the return on n <= 0
        // prevents an endless loop.
        auto drain = [&] {
            pollfd p{master, POLLIN, 0};
            char buf[4096];
            while (::poll(&p, 1, 20) > 0) {
                ssize_t n = ::read(master, buf, sizeof buf);
                if (n <= 0) return;
                seen.append(buf, static_cast<std::size_t>(n));
            }
        };
        // Each try drains first, so output keeps flowing during the wait. A refused or broken
        // request counts as not serving yet and is tried again.
        bool serving = wait_until(
            [&] {
                drain();
                if (seen.find("listening on") == std::string::npos) return false;
                try {
                    return http_get(daemon.port(), "/health").body == "ok";
                } catch (const std::exception&) {
                    return false;
                }
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(serving) << seen;
        // The level is padded to five characters inside the green sequence, hence the space before
        // INFO. The next check is the stricter one for NO_COLOR: no escape sequence of any kind
        // may appear.
        EXPECT_EQ(seen.find("\x1b[32m INFO\x1b[0m") != std::string::npos, !no_color) << seen;
        EXPECT_EQ(seen.find("\x1b[") != std::string::npos, !no_color) << seen;
        daemon.signal(SIGTERM);
        // Shutdown writes lines too, so waiting alternates 1 ms waits with draining. The result is
        // not checked here; the exit status below decides.
        wait_until(
            [&] {
                drain();
                return daemon.wait_exit(std::chrono::milliseconds(1)).has_value();
            },
            std::chrono::seconds(60));
        EXPECT_EQ(daemon.wait_exit(), 0) << seen;
        ::close(master);
    }
}

}  // namespace
}  // namespace velk::test
