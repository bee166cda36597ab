#pragma once
// config.toml written off the request path, for changes no client waits on (the peer identities
// learnt from the live links): the running configuration already holds them.
#include "util/awaitable.hpp"

#include <chrono>
#include <memory>
#include <mutex>

namespace velk {
class SharedConfig;
}

namespace velk::cluster {

// Whether a write of config.toml runs, and whether what it holds changed since that write began.
class SaveSlot {
public:
    // True when this call is to write; false when a running write is told to write once more.
    bool begin() {
        std::lock_guard lock(mutex_);
        if (saving_) {
            save_again_ = true;
            return false;
        }
        saving_ = true;
        return true;
    }
    // The write about to start takes every change made so far.
    void writing() {
        std::lock_guard lock(mutex_);
        save_again_ = false;
    }
    // True when the writes are done; false when a change came meanwhile and needs one more.
    bool end() {
        std::lock_guard lock(mutex_);
        if (save_again_) return false;
        saving_ = false;
        return true;
    }

private:
    std::mutex mutex_;
    bool saving_ = false;
    bool save_again_ = false;
};

// Writes the running configuration once for any number of calls made while a write runs. A
// refused write is tried again (after `first_retry`, doubling up to a minute) until one is
// stored, so a change held in memory is not lost at the next restart; the first refusal of a run
// is logged at WARN, and the write that finally succeeds at INFO. Spawn it as a request of the
// daemon's scope, which lets it finish after its asker has gone.
boost::asio::awaitable<void> save_config_soon(std::shared_ptr<SharedConfig> config, std::shared_ptr<SaveSlot> slot,
                                              std::chrono::milliseconds first_retry = std::chrono::seconds(1));

}  // namespace velk::cluster
