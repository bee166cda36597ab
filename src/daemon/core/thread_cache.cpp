#include "daemon/core/thread_cache.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>

// Present when the program runs on jemalloc; absent under a sanitizer's allocator.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace velk {

namespace {

constexpr std::chrono::seconds kQuietBeforeFlush{1};
// Allocated within that second by a thread that counts as quiet (its own timer's, and the like).
constexpr std::uint64_t kQuietBytes = 64 * 1024;

bool set_enabled(bool on) {
    return mallctl && mallctl("thread.tcache.enabled", nullptr, nullptr, &on, sizeof on) == 0;
}

}  // namespace

struct ThreadCache::State {
    explicit State(boost::asio::io_context& context) : timer(context) {}

    boost::asio::steady_timer timer;
    // The thread's running count of bytes allocated; none when the allocator keeps no count.
    const std::uint64_t* allocated = nullptr;
    std::uint64_t seen = 0;
    bool armed = false;

    void arm() {
        armed = true;
        timer.expires_after(kQuietBeforeFlush);
        timer.async_wait([this](const boost::system::error_code& ec) {
            if (ec) {
                armed = false;
                return;
            }
            // Still allocating: it waits for the next quiet second.
            if (allocated && *allocated - seen >= kQuietBytes) {
                arm();
                return;
            }
            mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
            armed = false;
        });
        if (allocated) seen = *allocated;
    }
};

namespace {
thread_local ThreadCache::State* t_state = nullptr;
}  // namespace

ThreadCache::ThreadCache(boost::asio::io_context& context) {
    if (!set_enabled(true)) return;
    state_ = std::make_unique<State>(context);
    std::uint64_t* p = nullptr;
    std::size_t len = sizeof p;
    if (mallctl("thread.allocatedp", &p, &len, nullptr, 0) == 0) state_->allocated = p;
    t_state = state_.get();
}

ThreadCache::~ThreadCache() {
    if (!state_) return;
    t_state = nullptr;
    set_enabled(false);
}

void ThreadCache::in_use() {
    if (auto* s = t_state; s && !s->armed) s->arm();
}

bool thread_cache_enabled() {
    bool on = false;
    std::size_t len = sizeof on;
    return mallctl && mallctl("thread.tcache.enabled", &on, &len, nullptr, 0) == 0 && on;
}

}  // namespace velk
