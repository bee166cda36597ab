#pragma once
// A process that is not this one's child (a daemon a restart put in place, a server a shell left
// behind), held through a pidfd from the moment it is known to be the one meant. Its pid may be
// another process's by the time it is stopped; the pidfd never is.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace velk::test {

// Whether `pid` runs a command line (arguments joined by spaces) that contains `mark`, in the
// folder `cwd` when one is given.
bool process_is(pid_t pid, const std::string& mark, const std::filesystem::path& cwd = {});

class HeldProcess {
public:
    HeldProcess() = default;
    // Holds `pid` when it runs and process_is(pid, mark, cwd); holds nothing otherwise.
    HeldProcess(pid_t pid, const std::string& mark, const std::filesystem::path& cwd = {});
    HeldProcess(HeldProcess&& other) noexcept;
    HeldProcess& operator=(HeldProcess&& other) noexcept;
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;
    // Stops it, as stop() does.
    ~HeldProcess();

    explicit operator bool() const { return fd_ >= 0; }
    pid_t pid() const { return pid_; }
    // False once it has ended (or when nothing is held).
    bool running() const;
    // Sends `sig`; false when nothing is held or it has ended.
    bool signal(int sig) const;
    // Waits up to `limit` for its end; true once it has ended (or when nothing is held).
    bool wait_exit(std::chrono::milliseconds limit) const;
    // SIGTERM if it still runs, then waits up to `limit` for its end; lets it go either way.
    bool stop(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    void release();

    int fd_ = -1;
    pid_t pid_ = 0;
};

}  // namespace velk::test
