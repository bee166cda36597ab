#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/runtime.hpp"

namespace velk::detail {

namespace {

// The watchers of one channel a connection's loop has not woken yet, and what was sent to that
// channel since the first of them was held.
struct Held {
    const void* channel = nullptr;
    std::vector<std::shared_ptr<WakeChannel>> watchers;
    std::size_t values = 0;
    std::size_t bytes = 0;
};

// What this thread's loop holds; one deferred step of the loop wakes all of it.
thread_local std::vector<Held> t_held;

}  // namespace

bool hold_watcher_wakes(const void* channel, std::vector<std::shared_ptr<WakeChannel>>& watchers, std::size_t values,
                        std::size_t bytes, std::size_t max_values) {
    auto held = std::find_if(t_held.begin(), t_held.end(), [&](const Held& h) { return h.channel == channel; });
    if (held == t_held.end()) {
        if (watchers.empty()) return false;
        if (t_held.empty()) {
            std::function<void()> wake_held = [] {
                for (auto& h : std::exchange(t_held, {})) wake_all(h.watchers);
            };
            if (!defer_on_this_loop(wake_held)) return false;
        }
        held = t_held.insert(t_held.end(), Held{channel, {}, 0, 0});
    }
    held->values += values;
    held->bytes += bytes;
    if (held->values < max_values && held->bytes < kHeldWakeBytes) {
        held->watchers.insert(held->watchers.end(), watchers.begin(), watchers.end());
        watchers.clear();
        return true;
    }
    // Past the bound the watchers are woken now, so a flood never waits on the loop's window.
    watchers.insert(watchers.end(), held->watchers.begin(), held->watchers.end());
    t_held.erase(held);
    return true;
}

}  // namespace velk::detail
