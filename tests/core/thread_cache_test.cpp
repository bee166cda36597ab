// ThreadCache: the loops that move output to clients allocate through a cache of their own while
// busy, and hand it back once quiet.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/runtime.hpp"
#include "daemon/core/thread_cache.hpp"
#include "support/test_support.hpp"

extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace velk {
namespace {

namespace asio = boost::asio;

// An arena of its own for the calling thread, so its cache alone is counted in `arena`.
unsigned own_arena() {
    unsigned arena = 0;
    std::size_t len = sizeof arena;
    mallctl("arenas.create", &arena, &len, nullptr, 0);
    mallctl("thread.arena", nullptr, nullptr, &arena, sizeof arena);
    return arena;
}

// Bytes held in the caches of the threads on `arena`.
std::size_t cached_bytes(unsigned arena) {
    std::uint64_t epoch = 1;
    std::size_t len = sizeof epoch;
    mallctl("epoch", &epoch, &len, &epoch, len);
    std::size_t bytes = 0;
    len = sizeof bytes;
    const std::string name = "stats.arenas." + std::to_string(arena) + ".tcache_bytes";
    if (mallctl(name.c_str(), &bytes, &len, nullptr, 0) != 0) return 0;
    return bytes;
}

// Whether a thread of `executor`, made busy, allocates through a cache of its own.
bool cached_on(const asio::any_io_executor& executor) {
    return asio::post(executor, asio::use_future([] {
                          ThreadCache::in_use();
                          return thread_cache_enabled();
                      }))
        .get();
}

TEST(ThreadCache, BusyConnectionLoopsCacheTheirAllocationsAndOtherThreadsDoNot) {
    if (!mallctl) GTEST_SKIP() << "not running on jemalloc";
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(cached_on(next_connection_executor())) << i;
    EXPECT_FALSE(cached_on(session_watch_executor(0)));
    EXPECT_FALSE(cached_on(blocking_pool().get_executor()));
    EXPECT_FALSE(thread_cache_enabled());
}

TEST(ThreadCache, ABusyThreadsCacheIsHandedBackOnceItIsQuiet) {
    if (!mallctl) GTEST_SKIP() << "not running on jemalloc";
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::promise<unsigned> arena;
    std::thread loop([&] {
        arena.set_value(own_arena());
        ThreadCache cache(context);
        context.run();
    });
    const unsigned own = arena.get_future().get();
    // A burst of small allocations, as a flood's frames make.
    asio::post(context, asio::use_future([] {
                   ThreadCache::in_use();
                   std::vector<std::unique_ptr<char[]>> objects;
                   for (int i = 0; i < 4096; ++i) objects.emplace_back(new char[64 + i % 512]);
               }))
        .get();
    EXPECT_GT(cached_bytes(own), 0u);
    EXPECT_TRUE(test::wait_until([&] { return cached_bytes(own) == 0; }, std::chrono::seconds(10)));
    // The cache itself went with what it held; busy again, the thread takes a new one.
    EXPECT_FALSE(asio::post(context, asio::use_future([] { return thread_cache_enabled(); })).get());
    EXPECT_TRUE(cached_on(context.get_executor()));
    work.reset();
    loop.join();
}

}  // namespace
}  // namespace velk
