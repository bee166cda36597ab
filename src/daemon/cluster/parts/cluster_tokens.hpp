#pragma once
// The token a peer's hello must carry, and those it replaced. A removal gives the cluster a new
// token: the old one is retired, and a hello that carries it is admitted only from a member its
// certificate proves (one that missed the change while away, which is then told the new one); a
// member's settings that carry it are out of date and change nothing. Retired tokens are kept
// as their SHA-256, the newest few.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velk::cluster {

class ClusterTokens {
public:
    static constexpr std::size_t kRetiredKept = 16;

    explicit ClusterTokens(std::string current) : current_(std::move(current)) {}

    std::string current() const;
    // The token from now on; the one it replaces is retired. Whether it changed.
    bool set(std::string token);
    bool is_retired(const std::string& token) const;
    // What earlier runs retired (SHA-256 hex, oldest first), and where each change is handed
    // (outside the lock).
    void keep(std::vector<std::string> retired, std::function<void(std::vector<std::string>)> save);

private:
    mutable std::mutex mutex_;
    std::string current_;
    std::deque<std::string> retired_;
    std::function<void(std::vector<std::string>)> save_;
};

}  // namespace velk::cluster
