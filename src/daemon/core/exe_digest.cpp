#include "daemon/core/exe_digest.hpp"

namespace velk {

void ExeDigest::set(std::optional<std::string> hex) {
    {
        std::lock_guard lock(mutex_);
        if (set_) return;
        set_ = true;
        hex_ = std::move(hex);
    }
    known_.fire();
}

std::optional<std::string> ExeDigest::peek() const {
    std::lock_guard lock(mutex_);
    return hex_;
}

}  // namespace velk
