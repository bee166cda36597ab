#include "daemon/core/thread_cache.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>

// Present when the program runs on jemalloc; absent under a sanitizer's allocator.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace velk {

namespace {

constexpr std::chrono::seconds kQuietBeforeRelease{1};
// Allocated within that second by a thread that counts as quiet (its own timer's, and the like).
constexpr std::uint64_t kQuietBytes = 64 * 1024;

// Turning the cache off hands back what it holds and the cache itself.
bool set_enabled(bool on) { return mallctl && mallctl("thread.tcache.enabled", nullptr, nullptr, &on, sizeof on) == 0; }

}  // namespace

struct ThreadCache::State {
    explicit State(boost::asio::io_context& context) : timer(context) {}

    boost::asio::steady_timer timer;
    // The thread's running count of bytes allocated; none when the allocator keeps no count.
    const std::uint64_t* allocated = nullptr;
    std::uint64_t seen = 0;
    // The thread has a cache, and the timer waits to take it back.
    bool in_use = false;

    void wait_for_quiet() {
        timer.expires_after(kQuietBeforeRelease);
        timer.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            // Still allocating: it waits for the next quiet second.
            if (allocated && *allocated - seen >= kQuietBytes) {
                wait_for_quiet();
                return;
            }
            set_enabled(false);
            in_use = false;
        });
        if (allocated) seen = *allocated;
    }
};

namespace {
thread_local ThreadCache::State* t_state = nullptr;
}  // namespace

ThreadCache::ThreadCache(boost::asio::io_context& context) {
    if (!mallctl) return;
    state_ = std::make_unique<State>(context);
    std::uint64_t* p = nullptr;
    std::size_t len = sizeof p;
    if (mallctl("thread.allocatedp", &p, &len, nullptr, 0) == 0) state_->allocated = p;
    t_state = state_.get();
}

ThreadCache::~ThreadCache() {
    if (!state_) return;
    t_state = nullptr;
    if (state_->in_use) set_enabled(false);
}

void ThreadCache::in_use() {
    auto* s = t_state;
    if (!s || s->in_use || !set_enabled(true)) return;
    s->in_use = true;
    s->wait_for_quiet();
}

bool thread_cache_enabled() {
    bool on = false;
    std::size_t len = sizeof on;
    return mallctl && mallctl("thread.tcache.enabled", &on, &len, nullptr, 0) == 0 && on;
}

}  // namespace velk
