#pragma once
// An object shared by whoever holds it, set and replaced while others read: each read takes its
// own reference under the place's lock, so a replacement never pulls it away from a reader.
#include <memory>
#include <mutex>

namespace velk {

template <typename T>
class SharedPlace {
public:
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace velk
