#pragma once
// This node's detected local addresses, replaced as a whole by the address watch.
#include <mutex>
#include <string>
#include <vector>

namespace velk {

class LocalAddressList {
public:
    std::vector<std::string> get() const {
        std::lock_guard lock(mutex_);
        return list_;
    }
    // False (and nothing changes) when `next` equals the stored list.
    bool replace(std::vector<std::string> next) {
        std::lock_guard lock(mutex_);
        if (next == list_) return false;
        list_ = std::move(next);
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> list_;
};

}  // namespace velk
