// The runner for short-lived programs: output of both streams, environment and directory, the
// exit code of a signalled program, and a time-out that takes the program's whole group down.
#include <gtest/gtest.h>

#include <signal.h>

#include <system_error>

#include "platform/program_output.hpp"
#include "support/test_support.hpp"

namespace velk::platform {
namespace {

using namespace std::chrono_literals;

TEST(ProgramOutput, CollectsWhatTheProgramPrinted) {
    test::TempDir dir;
    ProgramRun run;
    run.program = "sh";
    run.args = {"-c", "pwd; echo \"$VELK_A-$HOME\" >&2; test -t 0 || echo no-tty; exit 7"};
    run.working_dir = dir.path().string();
    run.env = {{"VELK_A", "a"}, {"HOME", "/h"}};
    run.new_session = true;
    run.limit = 10s;
    auto out = run_program(run);
    EXPECT_EQ(out.exit_code, 7);
    EXPECT_EQ(out.out, dir.path().string() + "\nno-tty\n");
    EXPECT_EQ(out.err, "a-/h\n");

    auto capped = run_program("sh", {"-c", "head -c 100000 /dev/zero; kill -9 $$"}, 10s, 1000);
    EXPECT_EQ(capped.out.size(), 1000u);
    EXPECT_EQ(capped.exit_code, 137);
}

TEST(ProgramOutput, ATimeOutKillsTheWholeGroup) {
    test::TempDir dir;
    const auto pid_file = dir.path() / "child.pid";
    try {
        run_program("sh", {"-c", "sleep 60 & echo $! > " + pid_file.string() + "; wait"}, 300ms);
        FAIL() << "outlived its limit";
    } catch (const ProgramTimedOut& e) {
        EXPECT_STREQ(e.what(), "timed out after 300ms");
    }
    const pid_t child = std::stoi(test::read_file(pid_file));
    // Gone, or a zombie waiting for its new parent to reap it.
    auto ended = [&] {
        if (::kill(child, 0) != 0) return true;
        const std::string stat = test::read_file("/proc/" + std::to_string(child) + "/stat");
        auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    };
    EXPECT_TRUE(test::wait_until(ended, 10s)) << "the background child survived";
}

TEST(ProgramOutput, AProgramThatCannotStartIsASystemError) {
    EXPECT_THROW(run_program("velk-no-such-program", {}, 10s), std::system_error);
}

}  // namespace
}  // namespace velk::platform
