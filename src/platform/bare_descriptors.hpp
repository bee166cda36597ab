#pragma once
// A thread whose descriptor table holds only the standard streams. A child copies the table of
// the thread that starts it and must then close every copy it is not to keep: started from a
// daemon with thousands of terminals open that is thousands of descriptors per child, started
// from this thread three.
#include <functional>

namespace velk::platform {

// Runs `fn` on that thread and waits for it. Descriptors `fn` opens exist on that thread only,
// and it sees none of the process's but 0, 1 and 2. Where the kernel gives a thread no table of
// its own, `fn` runs on the caller.
void run_with_bare_descriptors(const std::function<void()>& fn);

}  // namespace velk::platform
