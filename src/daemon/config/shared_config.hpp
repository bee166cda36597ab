#pragma once
// The running configuration: readers take a snapshot; writers replace it as a whole.
#include <memory>
#include <mutex>

#include "daemon/config/daemon_config.hpp"

namespace velk {

class SharedConfig {
public:
    explicit SharedConfig(DaemonConfig config) : current_(std::make_shared<const DaemonConfig>(std::move(config))) {}
    std::shared_ptr<const DaemonConfig> get() const {
        std::lock_guard lock(mutex_);
        return current_;
    }
    // Applies `change` to a copy and installs it; returns the new snapshot.
    template <typename Fn>
    std::shared_ptr<const DaemonConfig> update(Fn&& change) {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<DaemonConfig>(*current_);
        change(*next);
        current_ = std::move(next);
        return current_;
    }
    // As update, for a change config.toml must hold before it is in force: the copy is saved and
    // installed once stored. A refused save throws and leaves the running configuration as it
    // was. Called with file_mutex() held, as every writer of the running configuration is.
    template <typename Fn>
    std::shared_ptr<const DaemonConfig> update_and_save(Fn&& change) {
        auto next = std::make_shared<DaemonConfig>(*get());
        change(*next);
        save_config(*next);
        std::lock_guard lock(mutex_);
        current_ = std::move(next);
        return current_;
    }
    // Held across a change and its save to config.toml, and by the file watcher across reading
    // the file and installing it, so a reload never installs a file older than the running record.
    std::mutex& file_mutex() const { return file_mutex_; }

private:
    mutable std::mutex mutex_;
    mutable std::mutex file_mutex_;
    std::shared_ptr<const DaemonConfig> current_;
};

}  // namespace velk
