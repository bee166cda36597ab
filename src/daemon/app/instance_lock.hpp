#pragma once
// One daemon per data directory: an exclusive flock on "velkd.lock", held for the daemon's
// life, with the holder's process id as the file's contents.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velk {

class InstanceLock {
public:
    InstanceLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&&) = delete;
    InstanceLock(const InstanceLock&) = delete;
    // Releases the lock (release_instance_lock).
    ~InstanceLock();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

struct InstanceLockOptions {
    // How long a live previous holder is given to go.
    std::chrono::milliseconds deadline = std::chrono::seconds(5);
    // Executable file names that count as a daemon instance (besides our own).
    std::vector<std::string> daemon_exe_names = {"velkd", "pelorad"};
};

// Takes the lock in `data_dir`. A verified previous daemon holding it is killed and replaced;
// throws velk::Error when the lock cannot be taken.
InstanceLock acquire_instance_lock(const std::filesystem::path& data_dir, const InstanceLockOptions& options = {});

// Parses a lock file's contents: trimmed, an optional '+', decimal digits fitting 32 bits.
std::uint32_t parse_lock_pid(const std::string& text);

}  // namespace velk
