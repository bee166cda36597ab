#pragma once
// How the programs of sessions are started. As with posix_spawn the child shares the daemon's
// memory until it execs, so nothing of it is copied, and on the way it does what posix_spawn
// cannot:
// - a terminal's program takes a descriptor table of its own that holds only the standard
//   streams, instead of a copy of the daemon's thousands that it would then close one by one;
// - the starter does not wait for it: the exec, a few hundred microseconds of the kernel's,
//   runs while the daemon goes on, and its outcome is asked for later;
// - it starts on its starter's processor at its starter's priority, and lowers itself to normal
//   priority only just before its exec: started at normal priority it would wait, on a busy
//   machine, for a processor among every other program;
// - it execs on the shortest slice the kernel gives, so that where the exec moves it it runs at
//   once rather than after what runs there; the slice is ended once the exec is seen.
#include <sys/types.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace velk::platform {

struct ChildStart {
    std::string exe;                // a path
    std::vector<std::string> argv;  // argv[0] first
    std::vector<std::string> env;   // the whole environment, "NAME=value"
    std::string working_dir;
    // Its standard streams: the terminal at this path (a slave's), which the child opens as its
    // controlling terminal as the leader of a new session;
    std::string terminal;
    // or, without a terminal, these descriptors (above 2), in a process group of its own.
    std::array<int, 3> streams{-1, -1, -1};
};

// A child that may not have exec'd yet. Until it has, it runs in this process's memory on what
// this object holds, so this object waits for the exec when it goes.
class StartingChild {
public:
    StartingChild(StartingChild&&) noexcept;
    StartingChild& operator=(StartingChild&&) noexcept;
    ~StartingChild();

    pid_t pid() const;
    // Blocks until the child has exec'd. Throws std::system_error with the error of the step that failed (the
    // terminal, the working directory, the exec), what() being the system's text; the failed
    // child exits with status 127 and is left to be reaped. Called once.
    void wait_started();

    struct Launch;

private:
    friend StartingChild start_child(ChildStart child);
    explicit StartingChild(std::unique_ptr<Launch> launch);
    void wait_for_exec();
    std::unique_ptr<Launch> launch_;
};

// Starts it with default signal dispositions, an empty signal mask and no other descriptor of
// this process's. Returns once it is cloned. Throws std::system_error when it cannot be cloned.
StartingChild start_child(ChildStart child);

}  // namespace velk::platform
