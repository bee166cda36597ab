#pragma once
// The processes tests start (daemons, servers) end with the test program, however it ends: a
// program that crashes, is killed by the runner's timeout or stops at a failed assertion leaves
// none of them running.
#include <sys/types.h>

#include <functional>

namespace velk::test {

// Forks a child that runs `in_child` (which execs or calls _exit) and is sent SIGKILL when this
// program ends. Throws when the fork fails.
pid_t fork_test_child(const std::function<void()>& in_child);

}  // namespace velk::test
