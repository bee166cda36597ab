#pragma once
// The version of the command-line tool installed beside the daemon as it was last read (absent
// until known), replaced and read under its own lock from any thread.
#include <mutex>
#include <optional>
#include <string>

namespace velk {

class CliVersion {
public:
    std::optional<std::string> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(std::optional<std::string> version) {
        std::lock_guard lock(mutex_);
        value_ = std::move(version);
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> value_;
};

}  // namespace velk
