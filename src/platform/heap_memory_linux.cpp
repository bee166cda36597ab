#include "platform/heap_memory.hpp"

#include <malloc.h>

namespace velk::platform {

namespace {
// Fixed thresholds: glibc otherwise raises the mapping threshold after the first large free, and
// from then on every large buffer lands in a thread's arena, whose pages stay after the burst.
constexpr int kMapAtLeastBytes = 64 * 1024;
constexpr int kMaxArenas = 8;
}  // namespace

void configure_heap_for_bursts() {
    ::mallopt(M_MMAP_THRESHOLD, kMapAtLeastBytes);
    ::mallopt(M_ARENA_MAX, kMaxArenas);
}

void return_free_heap_memory() { ::malloc_trim(0); }

}  // namespace velk::platform
