#pragma once
// Pseudo-terminals: open a pair, start a program on its slave end as a new session with the
// slave as controlling terminal, and resize or read back the size through the master end.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/child_start.hpp"
#include "platform/spawn_plan.hpp"
#include "platform/unique_fd.hpp"

namespace velk::platform {

struct PtySize {
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
    friend bool operator==(const PtySize&, const PtySize&) = default;
};

// The master end. Every descriptor it hands out is close-on-exec.
class PtyMaster {
public:
    explicit PtyMaster(UniqueFd fd) : fd_(std::move(fd)) {}
    int fd() const { return fd_.get(); }
    // These throw std::system_error.
    void resize(PtySize size) const;
    PtySize size() const;
    // A second descriptor of the master for a thread that reads or writes on its own.
    UniqueFd duplicate() const;

private:
    UniqueFd fd_;
};

struct PtyPair {
    PtyMaster master;
    std::string slave_path;
};

// Opens a pair at `size`. Throws std::system_error.
PtyPair open_pty(PtySize size);

// The account a terminal is given to.
struct TerminalUser {
    uid_t uid = 0;
    gid_t gid = 0;  // its own group, for a host without a tty group
};

// A terminal device given to the account its program runs as, as a login gives it: owned by the
// account, group tty, mode 0620 (its own group and 0600 where there is no tty group), so that
// the program may open its terminal by name. Handed back as it was (root's) by give_back or on
// destruction. Held by a handle on the device itself: a device of the same name made later for
// another terminal is never touched.
class TerminalGrant {
public:
    // Gives the slave of an open pair (its master keeps the name this terminal's). Throws
    // std::system_error.
    static TerminalGrant give(const std::string& slave_path, TerminalUser user);
    TerminalGrant(TerminalGrant&&) noexcept = default;
    TerminalGrant& operator=(TerminalGrant&& other) noexcept;
    ~TerminalGrant() { give_back(); }
    // Once; later calls do nothing. Never fails.
    void give_back();

private:
    TerminalGrant(UniqueFd device, uid_t uid, gid_t gid, mode_t mode)
        : device_(std::move(device)), uid_(uid), gid_(gid), mode_(mode) {}
    UniqueFd device_;
    uid_t uid_;
    gid_t gid_;
    mode_t mode_;
};

struct PtyCommand {
    std::string program;  // a path, or a name looked up in PATH of `env` (else the daemon's PATH)
    std::vector<std::string> args;
    std::string working_dir;
    std::vector<std::string> env;  // the child's whole environment, "NAME=value"
};

// Starts `command` on the slave of `pair` (see child_start.hpp): new session and process
// group, the slave as controlling terminal and standard streams, no other inherited descriptors,
// default signal dispositions, an empty signal mask and normal priority (nice 0, where
// permitted). Returns once it is cloned; wait_pty_started tells whether its exec
// succeeded. It has no pidfd: watch its end with ChildProcess::watch_exit. Throws
// std::system_error: "cannot find program 'p'", "cannot start 'p': <the system's text>".
StartingChild start_in_pty(const PtyPair& pair, PtyCommand command);
// Blocks until `child`, started as `program`, has exec'd. Throws std::system_error "cannot start
// 'p': <the system's text>" when it could not (it then exits by itself).
void wait_pty_started(StartingChild& child, const std::string& program);

}  // namespace velk::platform
