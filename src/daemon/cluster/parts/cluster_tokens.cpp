#include "daemon/cluster/parts/cluster_tokens.hpp"

#include <algorithm>

#include "util/sha256.hpp"

namespace velk::cluster {

std::string ClusterTokens::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

bool ClusterTokens::set(std::string token) {
    std::vector<std::string> retired;
    std::function<void(std::vector<std::string>)> save;
    {
        std::lock_guard lock(mutex_);
        if (token == current_) return false;
        if (!current_.empty()) {
            retired_.push_back(sha256_hex(current_));
            while (retired_.size() > kRetiredKept) retired_.pop_front();
        }
        // A token used again is current, not retired.
        std::erase(retired_, sha256_hex(token));
        current_ = std::move(token);
        retired.assign(retired_.begin(), retired_.end());
        save = save_;
    }
    if (save) save(std::move(retired));
    return true;
}

bool ClusterTokens::is_retired(const std::string& token) const {
    if (token.empty()) return false;
    const std::string hash = sha256_hex(token);
    std::lock_guard lock(mutex_);
    return std::find(retired_.begin(), retired_.end(), hash) != retired_.end();
}

void ClusterTokens::keep(std::vector<std::string> retired, std::function<void(std::vector<std::string>)> save) {
    std::lock_guard lock(mutex_);
    std::deque<std::string> merged(retired.begin(), retired.end());
    for (auto& hash : retired_)
        if (std::find(merged.begin(), merged.end(), hash) == merged.end()) merged.push_back(std::move(hash));
    if (!current_.empty()) std::erase(merged, sha256_hex(current_));
    while (merged.size() > kRetiredKept) merged.pop_front();
    retired_ = std::move(merged);
    save_ = std::move(save);
}

}  // namespace velk::cluster
