#include "platform/heap_memory.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>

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
}  // namespace

void configure_heap_for_bursts() {
    ::mallopt(M_MMAP_THRESHOLD, kMapAtLeastBytes);
    ::mallopt(M_ARENA_MAX, max_arenas());
}

void return_free_heap_memory() { ::malloc_trim(0); }

}  // namespace velk::platform
