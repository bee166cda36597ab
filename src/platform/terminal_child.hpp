#pragma once
// How a terminal's program is started. As with posix_spawn the child shares the daemon's memory
// until it execs, so nothing of it is copied, and on the way it does two things posix_spawn
// cannot:
// - it takes a descriptor table of its own that holds only the standard streams, instead of a
//   copy of the daemon's thousands that it would then close one by one;
// - it runs at its parent's priority until it has exec'd and is lowered to normal priority only
//   then: started at normal priority, on a busy machine it waits for a processor among every
//   other program while the daemon waits for its exec.
#include <sys/types.h>

#include <string>
#include <vector>

namespace velk::platform {

struct TerminalChild {
    std::string exe;                // a path
    std::vector<std::string> argv;  // argv[0] first
    std::vector<std::string> env;   // the whole environment, "NAME=value"
    std::string terminal;           // the slave's path: its standard streams and controlling terminal
    std::string working_dir;
};

// Starts it as the leader of a new session, with default signal dispositions and an empty signal
// mask, at nice 0 where the caller runs raised. Returns once it has exec'd. Throws
// std::system_error with the error of the step that failed (the terminal, the working directory,
// the exec), what() being the system's text.
pid_t start_terminal_child(const TerminalChild& child);

}  // namespace velk::platform
