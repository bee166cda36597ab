// The runner for short-lived programs: output of both streams, environment and directory, the
// exit code of a signalled program, and a time-out that takes the program's whole group down.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "platform/program_output.hpp"
#include "platform/unique_fd.hpp"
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
    // On a busy host the shell may not have started its child by a short limit's end: the limit
    // grows until the child was started before the time-out took the group down.
    std::string written;
    for (auto limit = 300ms; written.empty(); limit *= 3) {
        ASSERT_LT(limit, 30s) << "the shell never started its child in time";
        try {
            run_program("sh", {"-c", "sleep 60 & echo $! > " + pid_file.string() + "; wait"}, limit);
            FAIL() << "outlived its limit";
        } catch (const ProgramTimedOut& e) {
            EXPECT_EQ(std::string(e.what()), "timed out after " + std::to_string(limit.count()) + "ms");
        }
        written = test::read_file(pid_file);
    }
    const pid_t child = std::stoi(written);
    // Gone, or a zombie waiting for its new parent to reap it.
    auto ended = [&] {
        if (::kill(child, 0) != 0) return true;
        const std::string stat = test::read_file("/proc/" + std::to_string(child) + "/stat");
        auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    };
    EXPECT_TRUE(test::wait_until(ended, 10s)) << "the background child survived";
}

// Gone, or a zombie waiting for its new parent to reap it.
bool process_ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(ProgramOutput, ACancelOrTheProgramsEndCanTakeTheGroupDown) {
    test::TempDir dir;
    const auto pid_file = dir.path() / "child.pid";
    // The program ends at once; its background child (with its own output) would live on.
    ProgramRun run;
    run.program = "sh";
    run.args = {"-c", "sleep 60 >/dev/null 2>&1 & echo $! > " + pid_file.string()};
    run.limit = 10s;
    run.end_group_at_exit = true;
    EXPECT_EQ(run_program(run).exit_code, 0);
    EXPECT_TRUE(test::wait_until([&] { return process_ended(std::stoi(test::read_file(pid_file))); }, 10s));

    UniqueFd cancel(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(cancel);
    run.args = {"-c", "sleep 60 & echo $! > " + pid_file.string() + "; wait"};
    run.end_group_at_exit = false;
    run.limit = 60s;
    run.cancel_fd = cancel.get();
    std::filesystem::remove(pid_file);
    std::thread firer([&] {
        test::wait_until([&] { return std::filesystem::exists(pid_file) && !test::read_file(pid_file).empty(); }, 10s);
        std::uint64_t one = 1;
        (void)!::write(cancel.get(), &one, sizeof one);
    });
    EXPECT_THROW(run_program(run), ProgramCancelled);
    firer.join();
    EXPECT_TRUE(test::wait_until([&] { return process_ended(std::stoi(test::read_file(pid_file))); }, 10s));
}

TEST(ProgramOutput, AProgramThatCannotStartIsASystemError) {
    EXPECT_THROW(run_program("velk-no-such-program", {}, 10s), std::system_error);
}

}  // namespace
}  // namespace velk::platform
