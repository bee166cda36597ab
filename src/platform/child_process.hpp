#pragma once
// A child process this daemon started: wait for it (only this pid is ever reaped) and kill it
// without the risk of hitting a recycled pid.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/unique_fd.hpp"

namespace velk::platform {

// Exit code as the daemon reports it: the exit status, or 128 + signal number when a signal
// ended the process (a SIGKILL reads 137).
std::int32_t exit_code_from_wait_status(int status);

// Kill-only handle; copies share one pidfd, so it stays valid after the child is reaped.
class ProcessKiller {
public:
    ProcessKiller() = default;
    ProcessKiller(pid_t pid, std::shared_ptr<UniqueFd> pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    // SIGKILL to exactly this process; false when it is gone or the signal was refused.
    bool kill() const;
    // Whether the process still exists (a zombie counts): its pid cannot have been recycled.
    bool exists() const;

private:
    pid_t pid_ = -1;
    std::shared_ptr<UniqueFd> pidfd_;
};

class ChildProcess {
public:
    ChildProcess(pid_t pid, UniqueFd pidfd);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    ProcessKiller killer() const { return ProcessKiller(pid_, pidfd_); }
    bool kill() const { return killer().kill(); }
    // Blocks until the child has ended and reaps it. Absent when waiting failed.
    std::optional<std::int32_t> wait();
    // Reaps the child if it has ended, without waiting: false while it runs; else true, with its
    // exit code in `code` (absent when waiting failed).
    bool try_wait(std::optional<std::int32_t>& code);
    // Readable once the child has ended (-1 on a kernel without pidfds); owned by this object.
    int pidfd() const { return pidfd_ ? pidfd_->get() : -1; }

private:
    pid_t pid_;
    std::shared_ptr<UniqueFd> pidfd_;
    bool reaped_ = false;
};

}  // namespace velk::platform
