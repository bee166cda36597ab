#pragma once
// A small allocation cache of its own for a thread that moves session output to clients, while
// it is busy. The allocator keeps none per thread (idle threads held a third of the daemon's
// memory in theirs after a flood), so each allocation and free took an arena's lock, shared with
// every other viewer's thread. The cache is made when the thread gets busy and handed back, with
// all it holds, once the thread has been quiet for a second: an idle daemon keeps none.
#include <boost/asio/io_context.hpp>

#include <memory>

namespace velk {

class ThreadCache {
public:
    // The thread that runs `context` may take a cache, for as long as this object lives.
    explicit ThreadCache(boost::asio::io_context& context);
    ~ThreadCache();
    ThreadCache(const ThreadCache&) = delete;
    ThreadCache& operator=(const ThreadCache&) = delete;

    // The calling thread is busy: it allocates through its cache (if it may take one) until it
    // has been quiet for a second. Cheap enough for every turn of a loop.
    static void in_use();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Whether the calling thread allocates through a cache of its own (for tests).
bool thread_cache_enabled();

}  // namespace velk
