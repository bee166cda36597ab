// The README's install step, as an administrator meets it: `man velkd` finds the manual page,
// both systemd units pass `systemd-analyze verify` (which also asks man for the page each unit's
// Documentation= names), and the programs are release binaries whose debug information, kept
// apart, gdb still finds.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "support/test_support.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

struct Run {
    int status = -1;
    std::string output;  // standard output and error together
};

Run run_shell(const std::string& command) {
    Run r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
    const int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The manual page and units as the install step lays them out, under a prefix of the test's own.
class InstallStep : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = run_shell(std::string("'") + VELK_CMAKE_COMMAND + "' --install '" + VELK_BUILD_DIR +
                           "' --component manual --prefix " + quoted(prefix()));
        ASSERT_EQ(r.status, 0) << r.output;
    }
    fs::path prefix() const { return dir.path() / "usr-local"; }
    TempDir dir;
};

TEST_F(InstallStep, ManFindsAndRendersTheManualPage) {
    const auto man = "MANWIDTH=100 man --warnings -M " + quoted(prefix() / "share/man") + " ";
    auto where = run_shell(man + "-w velkd");
    ASSERT_EQ(where.status, 0) << where.output;
    EXPECT_EQ(where.output, (prefix() / "share/man/man8/velkd.8").string() + "\n");
    auto page = run_shell(man + "8 velkd");
    ASSERT_EQ(page.status, 0) << page.output;
    // groff's warnings ("troff: <standard input>:12: warning: ...") would be mixed into the text.
    EXPECT_EQ(page.output.find("troff:"), std::string::npos) << page.output;
    const std::string version_line = std::string("velkd ") + VELK_VERSION;
    for (const char* part : {"velkd - agent session daemon", "SYNOPSIS", "OPTIONS", "FILES", "SIGNALS", "EXIT STATUS",
                             "ENVIRONMENT", "VELKD_MDNS_INTERFACES", "SPDLOG_LEVEL", "NO_COLOR", "NETWORK",
                             "/var/lib/velk/Velk/data/", version_line.c_str()}) {
        EXPECT_NE(page.output.find(part), std::string::npos) << part << "\n" << page.output;
    }
}

TEST_F(InstallStep, BothUnitsPassSystemdVerify) {
    struct Case {
        fs::path unit;
        std::string manager;  // systemd-analyze's option for the manager that loads it
    };
    const fs::path runtime = dir.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    for (const auto& c : std::vector<Case>{{prefix() / "lib/systemd/system/velkd.service", "--system"},
                                           {prefix() / "lib/systemd/user/velkd.service", "--user"}}) {
        SCOPED_TRACE(c.unit.string());
        // The unit as installed, with ExecStart= at the velkd just built (verify checks that it runs).
        const std::string text = read_file(c.unit);
        ASSERT_NE(text.find("ExecStart=/usr/local/bin/velkd\n"), std::string::npos) << text;
        const fs::path checked = dir.path() / c.manager.substr(2) / "velkd.service";
        fs::create_directories(checked.parent_path());
        write_file(checked, std::regex_replace(text, std::regex("ExecStart=/usr/local/bin/velkd"),
                                               std::string("ExecStart=") + VELKD_BINARY));
        auto r = run_shell("XDG_RUNTIME_DIR=" + quoted(runtime) + " MANPATH=" + quoted(prefix() / "share/man") +
                           " systemd-analyze " + c.manager + " verify " + quoted(checked));
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "") << r.output;
    }
}

TEST(InstallStepPrograms, AreStrippedAndGdbFindsTheirDebugInformationApart) {
    TempDir dir;
    const fs::path prefix = dir.path() / "usr-local";
    for (const char* component : {"programs", "debug"}) {
        auto r = run_shell(std::string("'") + VELK_CMAKE_COMMAND + "' --install '" + VELK_BUILD_DIR + "' --component " +
                           component + " --prefix " + quoted(prefix));
        ASSERT_EQ(r.status, 0) << r.output;
    }
    for (const char* program : {"velkd", "velk", "velk-runas"}) {
        SCOPED_TRACE(program);
        const fs::path exe = prefix / "bin" / program;
        auto sections = run_shell("readelf -S --wide " + quoted(exe));
        ASSERT_EQ(sections.status, 0) << sections.output;
        EXPECT_EQ(sections.output.find(".debug_"), std::string::npos) << sections.output;
        EXPECT_EQ(sections.output.find(".symtab"), std::string::npos) << sections.output;
        EXPECT_TRUE(fs::exists(prefix / "bin/.debug" / (std::string(program) + ".debug")));
        // The line of main() comes from the debug file the program names.
        auto line = run_shell("gdb -nx -batch -ex 'info line main' " + quoted(exe));
        EXPECT_NE(line.output.find("main.cpp\" starts at address"), std::string::npos) << line.output;
    }
    auto version = run_shell(quoted(prefix / "bin/velkd") + " --version");
    EXPECT_EQ(version.output, std::string("velkd ") + VELK_VERSION + "\n");
}

}  // namespace
}  // namespace velk::test
