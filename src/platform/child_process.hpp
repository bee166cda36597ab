#pragma once
// A child process this daemon started: wait for it (only this pid is ever reaped) and kill it
// without the risk of hitting a recycled pid.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/unique_fd.hpp"

namespace velk::platform {

// Exit code as the daemon reports it: the exit status, or 128 + signal number when a signal
// ended the process (a SIGKILL reads 137).
std::int32_t exit_code_from_wait_status(int status);

namespace detail {
class ChildState;
}  // namespace detail

// Kill-only handle; copies share the child's state, so it stays valid after the child is reaped.
class ProcessKiller {
public:
    ProcessKiller() = default;
    explicit ProcessKiller(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}
    // SIGKILL to exactly this process; false when it is gone or the signal was refused.
    bool kill() const;
    // Whether the process still exists (a zombie counts): its pid cannot have been recycled.
    bool exists() const;

private:
    std::shared_ptr<detail::ChildState> state_;
};

using ChildExitSink = std::function<void(std::optional<std::int32_t> exit_code)>;

class ChildProcess {
public:
    // `pidfd` may be empty: the child is then killed by pid until it is reaped.
    ChildProcess(pid_t pid, UniqueFd pidfd);
    // A child nobody waited for or watched goes to the exit watcher, which reaps it when it ends.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::uint32_t pid() const;
    ProcessKiller killer() const { return ProcessKiller(state_); }
    bool kill() const { return killer().kill(); }
    // Blocks until the child has ended and reaps it. Absent when waiting failed.
    std::optional<std::int32_t> wait();
    // Reaps the child if it has ended, without waiting: false while it runs; else true, with its
    // exit code in `code` (absent when waiting failed).
    bool try_wait(std::optional<std::int32_t>& code);
    // Hands the child to the process's one exit watcher, which reaps it when it ends and then
    // calls `on_exit` on its own thread (`on_exit` must only hand the code on). No descriptor of
    // the child's own is held meanwhile. Not to be mixed with wait and try_wait.
    void watch_exit(ChildExitSink on_exit);

private:
    std::shared_ptr<detail::ChildState> state_;
};

}  // namespace velk::platform
