#include "daemon/agents/openrouter/tool_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "daemon/agent_docs/scope_paths.hpp"
#include "daemon/agents/openrouter/openrouter_context.hpp"
#include "platform/child_process.hpp"
#include "platform/runas_helper.hpp"
#include "platform/unique_fd.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace velk::agents::openrouter {

namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

constexpr std::size_t kMaxChars = 65536;

// The daemon's environment with the session's (aliased) variables over it; the OpenRouter
// credentials stay with the daemon.
std::vector<std::string> child_environment(const EnvMap& session_env) {
    EnvMap overlay = alias_env_map(session_env);
    overlay.erase("OPENROUTER_API_KEY");
    overlay.erase("OPENROUTER_BASE_URL");
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        if (!overlay.contains(std::string(entry.substr(0, entry.find('='))))) env.emplace_back(entry);
    }
    for (const auto& [k, v] : overlay) env.push_back(k + "=" + v);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

void kill_group(pid_t pid) { ::kill(-pid, SIGKILL); }

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

std::string truncate_tool_output(std::string text) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == kMaxChars) {
            text.resize(i);
            text += "\n[...truncated]";
            return text;
        }
        ++chars;
    }
    return text;
}

ToolResult run_tool_command(const ToolCommand& command, const CancelSignal* cancel) {
    std::string program = command.program;
    std::vector<std::string> args = command.args;
    bool chdir_here = true;
    if (command.run_as_user) {
        try {
            auto wrapped = platform::runas_helper_path(*command.run_as_user, program, args, command.workspace.string());
            program = std::move(wrapped.program);
            args = std::move(wrapped.args);
            chdir_here = false;
        } catch (const std::exception& e) {
            return {false, e.what()};
        }
    }

    int out_fds[2], err_fds[2];
    if (::pipe2(out_fds, O_CLOEXEC) != 0) return {false, agent_docs::os_error_text(errno)};
    UniqueFd out_read(out_fds[0]), out_write(out_fds[1]);
    if (::pipe2(err_fds, O_CLOEXEC) != 0) return {false, agent_docs::os_error_text(errno)};
    UniqueFd err_read(err_fds[0]), err_write(err_fds[1]);

    SpawnSetup s;
    posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&s.actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&s.actions, err_write.get(), STDERR_FILENO);
    std::string dir = command.workspace.string();
    if (chdir_here) posix_spawn_file_actions_addchdir_np(&s.actions, dir.c_str());
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &defaults);
    // Its own session, hence its own process group: the whole group goes on a time-out or cancel.
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    auto env_texts = child_environment(command.env);
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
    if (rc != 0) return {false, agent_docs::os_error_text(rc)};
    out_write.reset();
    err_write.reset();

    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const auto deadline = Clock::now() + command.time_limit;
    std::string out, err;
    // Output streams first, then the leader's exit (without reaping it, so its pid keeps naming
    // the group until the group is killed).
    pollfd fds[4] = {{out_read.get(), POLLIN, 0},
                     {err_read.get(), POLLIN, 0},
                     {cancel ? cancel->fd() : -1, POLLIN, 0},
                     {-1, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    char buf[65536];
    std::optional<std::string> stopped;
    for (;;) {
        bool streams_open = fds[0].fd >= 0 || fds[1].fd >= 0;
        if (!streams_open) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
            if (!pidfd) break;  // no way to wait with a limit: reap below
            fds[3].fd = pidfd.get();
        }
        if (cancel && cancel->fired()) {
            stopped = "command cancelled";
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            stopped = "command timed out after " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(command.time_limit).count()) + " s";
            break;
        }
        int n = ::poll(fds, 4, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2 && n > 0; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) sinks[i]->append(buf, static_cast<std::size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fds[i].fd = -1;
        }
    }
    // Whatever the program left running in its group goes with it.
    kill_group(pid);
    int status = reap(pid);
    if (stopped) return {false, *stopped};
    std::string text = utf8_lossy(out);
    if (!err.empty()) text += "\n[stderr]\n" + utf8_lossy(err);
    return {platform::exit_code_from_wait_status(status) == 0, truncate_tool_output(std::move(text))};
}

}  // namespace velk::agents::openrouter
