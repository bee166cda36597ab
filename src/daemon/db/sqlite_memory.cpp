#include "daemon/db/sqlite_memory.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstddef>

// jemalloc's own calls; absent under a sanitizer's allocator.
extern "C" {
int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen) __attribute__((weak));
void* mallocx(std::size_t size, int flags) __attribute__((weak));
void* rallocx(void* ptr, std::size_t size, int flags) __attribute__((weak));
void dallocx(void* ptr, int flags) __attribute__((weak));
std::size_t sallocx(const void* ptr, int flags) __attribute__((weak));
std::size_t nallocx(std::size_t size, int flags) __attribute__((weak));
}

namespace velk::db {
namespace {

// jemalloc's flags for an explicit arena, bypassing the calling thread's cache (whose objects
// belong to the thread's arena).
constexpr int arena_flags(unsigned arena) { return static_cast<int>((arena + 1) << 20) | (1 << 8); }

std::atomic<int> g_arena{-1};
int g_flags = 0;  // set once, before SQLite is given the methods that read it

// jemalloc's calls take no size of 0 (SQLite asks none, but its contract allows it).
void* sqlite_malloc(int n) { return n > 0 ? mallocx(static_cast<std::size_t>(n), g_flags) : nullptr; }
void sqlite_free(void* p) {
    if (p) dallocx(p, g_flags);
}
void* sqlite_realloc(void* p, int n) {
    if (!p) return sqlite_malloc(n);
    if (n > 0) return rallocx(p, static_cast<std::size_t>(n), g_flags);
    sqlite_free(p);
    return nullptr;
}
int sqlite_size(void* p) { return p ? static_cast<int>(sallocx(p, 0)) : 0; }
int sqlite_roundup(int n) { return n > 0 ? static_cast<int>(nallocx(static_cast<std::size_t>(n), g_flags)) : n; }
int sqlite_init(void*) { return SQLITE_OK; }
void sqlite_shutdown(void*) {}

int configure() {
    if (!mallctl || !mallocx || !rallocx || !dallocx || !sallocx || !nallocx) return -1;
    unsigned arena = 0;
    std::size_t len = sizeof arena;
    if (mallctl("arenas.create", &arena, &len, nullptr, 0) != 0) return -1;
    g_flags = arena_flags(arena);
    static const sqlite3_mem_methods methods{sqlite_malloc,  sqlite_free, sqlite_realloc,  sqlite_size,
                                             sqlite_roundup, sqlite_init, sqlite_shutdown, nullptr};
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) return -1;
    g_arena.store(static_cast<int>(arena));
    return static_cast<int>(arena);
}

}  // namespace

void use_own_arena_for_sqlite() { [[maybe_unused]] static const int arena = configure(); }

int sqlite_arena() { return g_arena.load(); }

}  // namespace velk::db
