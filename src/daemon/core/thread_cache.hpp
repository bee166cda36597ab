#pragma once
// A small allocation cache of its own for a thread that moves session output to clients. The
// allocator keeps none per thread (idle threads held a third of the daemon's memory in theirs
// after a flood), so each allocation and free took an arena's lock, shared with every other
// viewer's thread. The cache is handed back once the thread has been quiet for a while, so after
// a flood the memory goes back as everywhere else.
#include <boost/asio/io_context.hpp>

#include <memory>

namespace velk {

class ThreadCache {
public:
    // On the thread that runs `context`, for as long as this object lives.
    explicit ThreadCache(boost::asio::io_context& context);
    ~ThreadCache();
    ThreadCache(const ThreadCache&) = delete;
    ThreadCache& operator=(const ThreadCache&) = delete;

    // The calling thread is busy: its cache (if it has one) is handed back once it has been
    // quiet for a second. Cheap enough for every batch of output.
    static void in_use();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Whether the calling thread allocates through a cache of its own (for tests).
bool thread_cache_enabled();

}  // namespace velk
