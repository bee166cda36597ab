// Children on pipes, as agent programs are started.
#include "platform/piped_process.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.hpp"

namespace velk::platform {
namespace {

// Reads until end of file, which comes only when every copy of the pipe's write end is closed, so
// it blocks while a child still holds one. An interrupted read is retried; any other error ends
// with what was read so far.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

TEST(PipedChild, TalksOverItsPipesAloneAndRunsAtNormalPriorityWhereverItsStarterMay) {
    test::TempDir dir;
    // getpriority may return -1 as a valid priority, so errno, cleared beforehand, is what shows a
    // failure.
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    // Raising the priority needs a privilege the test may lack. Without it the checks on the
    // lowered child are skipped and the rest still runs.
    const bool raised = ::setpriority(PRIO_PROCESS, 0, -10) == 0;
    // The script first waits for a line, which keeps the child alive and unchanged while its
    // priority is examined from outside.
    PipedCommand command{"sh",
                         {"-c",
                          "read line; echo \"got=$line nice=$(nice) pgid=$(ps -o pgid= -p $$ | tr -d ' ') "
                          "self=$$ dir=$(pwd) x=$X\"; ls /proc/self/fd | tr '\\n' ' '; echo; "
                          "grep Cpus_allowed_list /proc/self/status; echo oops >&2"},
                         dir.path().string(),
                         {"PATH=/usr/bin:/bin", "X=1"}};
    auto child = spawn_piped(command);
    ::setpriority(PRIO_PROCESS, 0, own);
    const auto pid = static_cast<pid_t>(child.process->pid());
    // The program itself is lowered by the time it is started.
    if (raised) {
        errno = 0;
        // The parent was at -10 when it spawned the child, so 0 shows that the raised priority was
        // not inherited.
        EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), 0);
        EXPECT_EQ(::sched_getscheduler(pid), SCHED_OTHER);
    }
    const std::string line = "hello\n";
    ASSERT_EQ(::write(child.stdin_fd.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    child.stdin_fd.reset();
    const auto out = read_all(child.stdout_fd.get());
    // The process group equals the pid, so the child leads a group of its own. X and the directory
    // come from the command, not from the test's own environment.
    EXPECT_NE(out.find("got=hello nice=0 pgid=" + std::to_string(pid) + " self=" + std::to_string(pid) +
                       " dir=" + dir.path().string() + " x=1\n"),
              std::string::npos)
        << out;
    // ls itself holds the directory it lists open, as 3.
    EXPECT_NE(out.find("\n0 1 2 3 \n"), std::string::npos) << out;
    EXPECT_NE(out.find(test::own_status_line("Cpus_allowed_list") + "\n"), std::string::npos) << out;
    // Reading stderr only after stdout has ended works because these few bytes fit in the pipe.
    // With much more output the child would block on stderr and stdout would never end.
    EXPECT_EQ(read_all(child.stderr_fd.get()), "oops\n");
    EXPECT_EQ(child.process->wait(), 0);
}

TEST(PipedChild, StartFailuresNameTheProgramAndTheirCause) {
    test::TempDir dir;
    const auto garbage = (dir.path() / "garbage").string();
    { std::ofstream(garbage) << "\x01\x02 not a program"; }
    // The execute bit is needed to get as far as the format check; without it the start would fail
    // with a permission error instead.
    std::filesystem::permissions(garbage, std::filesystem::perms::owner_all);
    struct Case {
        std::string program;
        std::string working_dir;
        std::string expected;
    };
    // The second and third causes have to read "cannot start", as the program itself was found. A
    // missing working directory gives the same system error as a missing program, so the wording
    // must tell them apart.
    for (const Case& c : {
             Case{"no-such-program-velk", dir.path().string(),
                  "cannot find program 'no-such-program-velk': No such file or directory"},
             Case{"sh", (dir.path() / "missing").string(), "cannot start 'sh': No such file or directory"},
             Case{garbage, dir.path().string(), "cannot start '" + garbage + "': Exec format error"},
         }) {
        try {
            spawn_piped(PipedCommand{c.program, {}, c.working_dir, {"PATH=/usr/bin:/bin"}});
            ADD_FAILURE() << "started " << c.program;
        } catch (const std::system_error& e) {
            EXPECT_EQ(std::string(e.what()), c.expected);
        }
    }
}

}  // namespace
}  // namespace velk::platform
