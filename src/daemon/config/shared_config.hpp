#pragma once
// The running configuration: readers take a snapshot; writers replace it as a whole.
#include <memory>
#include <mutex>

#include "daemon/config/config_file_records.hpp"
#include "daemon/config/daemon_config.hpp"

namespace velk {

class SharedConfig {
public:
    // `file_records`: what this daemon read of config.toml at its start, which its saves go on with.
    SharedConfig(DaemonConfig config, std::shared_ptr<ConfigFileRecords> file_records)
        : current_(std::make_shared<const DaemonConfig>(std::move(config))), file_records_(std::move(file_records)) {}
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
        save(*next);
        std::lock_guard lock(mutex_);
        current_ = std::move(next);
        return current_;
    }
    // Held across a change and its save to config.toml, and by the file watcher across reading
    // the file and installing it, so a reload never installs a file older than the running record.
    std::mutex& file_mutex() const { return file_mutex_; }
    // Writes `config` to config.toml, merged against what this daemon last read and wrote there
    // rather than what another did. Called with file_mutex() held.
    void save(const DaemonConfig& config) { save_config(*file_records_, config); }
    // For the file watcher and other readers of config.toml on the daemon's behalf.
    const std::shared_ptr<ConfigFileRecords>& file_records() const { return file_records_; }

private:
    mutable std::mutex mutex_;
    mutable std::mutex file_mutex_;
    std::shared_ptr<const DaemonConfig> current_;
    const std::shared_ptr<ConfigFileRecords> file_records_;
};

}  // namespace velk
