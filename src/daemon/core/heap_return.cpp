#include "daemon/core/heap_return.hpp"

#include <cstddef>

// Present when the program runs on jemalloc; absent under a sanitizer's allocator.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace velk {

void return_freed_heap() {
    // 4096 is jemalloc's MALLCTL_ARENAS_ALL: every arena, the database's own among them.
    if (mallctl) mallctl("arena.4096.decay", nullptr, nullptr, nullptr, 0);
}

}  // namespace velk
