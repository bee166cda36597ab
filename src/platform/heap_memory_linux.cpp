#include "platform/heap_memory.hpp"

#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace velk::platform {

namespace {
// Fixed thresholds: glibc otherwise raises the mapping threshold after the first large free, and
// from then on every large buffer lands in a thread's arena, whose pages stay after the burst.
constexpr int kMapAtLeastBytes = 64 * 1024;
// Arenas for about every busy thread (a connection context per core, watchers, terminal readers):
// with 8, a hundred clients' threads queued for each other's arena locks. Large buffers are mapped
// apart, so more arenas keep no more memory after a burst.
int max_arenas() {
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::max(8L, 2 * cores));
}

// Each thread's cache of freed small blocks keeps, after a burst, blocks scattered over pages
// that are otherwise free, and no trim can give those pages back: with some sixty threads that
// was about a third of what the daemon kept after a flood. It can only be turned off at start.
constexpr const char* kTunables = "glibc.malloc.tcache_count=0";
// Set for the second start: what the environment held before ("-" when nothing).
constexpr const char* kGivenTunables = "VELKD_GIVEN_GLIBC_TUNABLES";

// Puts back the tunables the process was given, as kGivenTunables recorded them.
void restore_given_tunables(const std::string& given) {
    if (given == "-") ::unsetenv("GLIBC_TUNABLES");
    else ::setenv("GLIBC_TUNABLES", given.c_str(), 1);
    ::unsetenv(kGivenTunables);
}
}  // namespace

void start_with_tuned_heap(char** argv) {
    if (const char* given = std::getenv(kGivenTunables)) {
        // Started through /proc/self/exe, the process would be listed as "exe".
        const std::string name = argv[0] ? argv[0] : "";
        ::prctl(PR_SET_NAME, name.substr(name.find_last_of('/') + 1).c_str());
        restore_given_tunables(given);
        return;
    }
    const char* current = std::getenv("GLIBC_TUNABLES");
    const std::string before = current ? current : "";
    // Chosen by whoever started the daemon: theirs holds.
    if (before.find("glibc.malloc.tcache_count=") != std::string::npos) return;
    const std::string given = current ? before : "-";
    ::setenv(kGivenTunables, given.c_str(), 1);
    ::setenv("GLIBC_TUNABLES", (before.empty() ? kTunables : before + ":" + kTunables).c_str(), 1);
    ::execv("/proc/self/exe", argv);
    // Not restarted: run untuned, with the environment as it was.
    restore_given_tunables(given);
}

void configure_heap_for_bursts() {
    ::mallopt(M_MMAP_THRESHOLD, kMapAtLeastBytes);
    ::mallopt(M_ARENA_MAX, max_arenas());
}

void return_free_heap_memory() { ::malloc_trim(0); }

}  // namespace velk::platform
