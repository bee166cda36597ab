#include "platform/program_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "platform/child_process.hpp"
#include "platform/spawn_plan.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace velk::platform {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_errno(int code) { throw std::system_error(code, std::generic_category()); }

std::vector<std::string> child_environment(const ProgramRun& run) {
    std::vector<std::string_view> start;
    if (run.base_env)
        start.assign(run.base_env->begin(), run.base_env->end());
    else
        for (char** e = environ; e && *e; ++e) start.emplace_back(*e);
    std::vector<std::string> env;
    for (std::string_view entry : start) {
        std::string_view key = entry.substr(0, entry.find('='));
        bool replaced = std::any_of(run.env.begin(), run.env.end(), [&](const auto& kv) { return kv.first == key; });
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [key, value] : run.env) env.push_back(key + "=" + value);
    return env;
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

pid_t start(const ProgramRun& run, int out_fd, int err_fd) {
    SpawnPlan plan;
    plan.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    plan.dup2(out_fd, STDOUT_FILENO);
    plan.dup2(err_fd, STDERR_FILENO);
    if (run.working_dir) plan.chdir(*run.working_dir);
    // One group to kill with whatever the program started.
    if (run.new_session)
        plan.new_session();
    else
        plan.new_process_group();
    std::vector<std::string> argv{run.program};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    if (run.env.empty() && !run.base_env) return plan.spawn(run.program, argv, nullptr, true);
    const auto env = child_environment(run);
    return plan.spawn(run.program, argv, &env, true);
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

enum class Outcome { ended, timed_out, cancelled };

bool readable(const pollfd& p) { return p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

// Drains both streams until they close.
Outcome read_streams(int out_fd, int err_fd, int cancel_fd, ProgramOutput& result, std::size_t max_bytes,
                     Clock::time_point deadline) {
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    char buf[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        int ms = remaining_ms(deadline);
        if (ms == 0) return Outcome::timed_out;
        int n = ::poll(fds, 3, ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Outcome::timed_out;
        }
        if (readable(fds[2])) return Outcome::cancelled;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                std::string& into = *sinks[i];
                if (into.size() < max_bytes)
                    into.append(buf, std::min<std::size_t>(static_cast<std::size_t>(got), max_bytes - into.size()));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;
            }
        }
    }
    return Outcome::ended;
}

// Waits for the program to end without reaping it.
Outcome await_exit(pid_t pid, const UniqueFd& pidfd, int cancel_fd, Clock::time_point deadline) {
    if (pidfd) {
        pollfd p[2] = {{pidfd.get(), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
        for (;;) {
            int ms = remaining_ms(deadline);
            if (ms == 0) return Outcome::timed_out;
            int n = ::poll(p, 2, ms);
            if (n > 0 && readable(p[1])) return Outcome::cancelled;
            if (n > 0) return Outcome::ended;
            if (n < 0 && errno != EINTR) break;
        }
    }
    // No pidfd: poll the status.
    while (Clock::now() < deadline) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return Outcome::ended;
        pollfd cancel{cancel_fd, POLLIN, 0};
        if (::poll(&cancel, 1, 5) > 0 && readable(cancel)) return Outcome::cancelled;
    }
    return Outcome::timed_out;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

ProgramOutput run_program(const ProgramRun& run) {
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    const auto deadline = Clock::now() + run.limit;
    pid_t pid = start(run, out.write.get(), err.write.get());
    out.write.reset();
    err.write.reset();
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    ProgramOutput result;
    Outcome outcome = read_streams(out.read.get(), err.read.get(), run.cancel_fd, result, run.max_bytes, deadline);
    if (outcome == Outcome::ended) outcome = await_exit(pid, pidfd, run.cancel_fd, deadline);
    // Until it is reaped, the program's id still names its process group.
    if (outcome != Outcome::ended || run.end_group_at_exit) ::kill(-pid, SIGKILL);
    const int status = reap(pid);
    if (outcome == Outcome::timed_out)
        throw ProgramTimedOut("timed out after " + std::to_string(run.limit.count()) + "ms");
    if (outcome == Outcome::cancelled) throw ProgramCancelled("cancelled");
    result.exit_code = exit_code_from_wait_status(status);
    return result;
}

ProgramOutput run_program(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit, std::size_t max_bytes) {
    ProgramRun run;
    run.program = program;
    run.args = args;
    run.limit = limit;
    run.max_bytes = max_bytes;
    return run_program(run);
}

}  // namespace velk::platform
