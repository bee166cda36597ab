#include "platform/service_tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/child_process.hpp"
#include "platform/unique_fd.hpp"
#include "util/error.hpp"

extern char** environ;

namespace velk::platform {

namespace {

std::string trimmed(std::string text) {
    const char* blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

pid_t spawn_tool(const std::string& program, const std::vector<std::string>& args, int stderr_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
    // The daemon's threads block its stop signals; the tool must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Its own process group, so that a hung tool is killed with whatever it started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> storage{program};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category());
    return pid;
}

}  // namespace

void run_service_tool(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit) {
    std::string command = program;
    for (const auto& a : args) command += " " + a;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw Error::with_context("running " + command, std::system_error(errno, std::generic_category()));
    }
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    pid_t pid = with_context("running " + command, [&] { return spawn_tool(program, args, write_end.get()); });
    write_end.reset();
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    // Read standard error to its end and wait for the exit, both within the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string err;
    bool eof = false;
    bool exited = pidfd.get() < 0;  // without a pidfd the exit is only awaited below
    while (!eof || !exited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p[2] = {{eof ? -1 : read_end.get(), POLLIN, 0}, {exited ? -1 : pidfd.get(), POLLIN, 0}};
        int n = ::poll(p, 2, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (p[0].revents) {
            char buf[4096];
            ssize_t got = ::read(read_end.get(), buf, sizeof buf);
            if (got > 0) {
                if (err.size() < 64 * 1024) err.append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                eof = true;
            }
        }
        if (p[1].revents) exited = true;
    }
    if (!eof || !exited) {
        ::kill(-pid, SIGKILL);
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        const auto ms = limit.count();
        throw Error(command + " timed out after " +
                    (ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms"));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw Error::with_context("waiting for " + command, std::system_error(errno, std::generic_category()));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    std::string cause = trimmed(err);
    if (cause.empty()) cause = "exit status " + std::to_string(exit_code_from_wait_status(status));
    throw Error(command + " failed: " + cause);
}

}  // namespace velk::platform
