#pragma once
// The processes tests start (daemons, servers) end with the test program, however it ends: a
// program that crashes, is killed by the runner's timeout or stops at a failed assertion leaves
// none of them running, nor any they started in their turn (a daemon that restarted itself).
#include <sys/types.h>

#include <functional>
#include <string>

namespace velk::test {

// Forks a child that runs `in_child` (which execs or calls _exit) and is sent SIGKILL when this
// program ends. Throws when the fork fails.
pid_t fork_test_child(const std::function<void()>& in_child);

// NAME=VALUE in the environment of every process this program starts, and of every process those
// start: once this program has ended, each that still runs is killed. Its own environment holds
// it, so that a process started other than through fork_test_child carries it too.
const std::string& test_program_mark();

}  // namespace velk::test
