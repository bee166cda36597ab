#pragma once
// Listening sockets a daemon hands to the process that takes its place (a restart, a self-update),
// so that their ports are never free in between: another account of the host could take one then.
// Under the service manager they wait in its descriptor store across the restart (FDSTORE=1, which
// the unit allows with FileDescriptorStoreMax=); a console restart hands them to the copy it
// starts. Either way they arrive as LISTEN_FDS from descriptor 3 on, named by LISTEN_FDNAMES
// (sd_listen_fds(3)).
#include <sys/socket.h>

#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace velk::platform {

// The peer port's listener.
inline constexpr const char* kPeerListenerName = "velkd-peer";

// Takes the listeners this process was handed (LISTEN_PID, when set, must name this process) and
// removes the variables, so that no program it starts takes them for its own. Call once, before
// any thread starts.
void take_handed_listeners();

// The handed TCP listener named `name` that is bound to `address` (at any port when its port is 0),
// taken out: the caller owns it. Nothing when there is none. One of that name bound elsewhere (the
// configuration changed meanwhile) is closed, and dropped from the service manager's store.
UniqueFd claim_handed_listener(const std::string& name, const sockaddr* address, socklen_t length);

// Closes what was handed and not claimed (and drops it from the service manager's store).
void close_unclaimed_handed_listeners();

// Under the service manager: the listener `fd` (which stays the caller's) waits in its store under
// `name` from now on, for whatever it starts next in this unit. Nothing without one.
void store_listener_with_service_manager(const std::string& name, int fd);

// A console restart is coming: the listener `fd` (which stays the caller's) is held (a duplicate)
// under `name` for the copy it starts. Nothing under the service manager, whose store has it.
void hand_listener_to_replacement(const std::string& name, int fd);

// What a console restart passes on: the kept listeners, each to become descriptor 3, 4, ... of the
// copy, and the environment entries that name them.
struct ListenerHandOver {
    std::vector<int> fds;
    std::vector<std::string> environment;
};
ListenerHandOver listeners_for_replacement();

}  // namespace velk::platform
