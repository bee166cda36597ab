#include "daemon/sessions/session_news.hpp"

#include <algorithm>
#include <functional>

namespace velk::sessions {

namespace {

using Clock = std::chrono::steady_clock;
// How long news is kept for a connection that awaits nothing more: the push of a change follows
// its answer within moments, or was shed.
constexpr auto kKeep = std::chrono::seconds(60);
constexpr std::size_t kMaxKept = 256;

std::size_t digest(std::string_view text) { return std::hash<std::string_view>{}(text); }

// Takes `d` out of `list` when it is there.
bool take(std::deque<std::size_t>& list, std::size_t d) {
    auto it = std::find(list.begin(), list.end(), d);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

void keep(std::deque<std::size_t>& list, std::size_t d) {
    list.push_back(d);
    if (list.size() > kMaxKept) list.pop_front();
}

}  // namespace

std::shared_ptr<void> SessionNews::awaiting(const std::string& connection) {
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        std::erase_if(told_, [&](const auto& e) { return e.second.awaiting == 0 && now - e.second.last > kKeep; });
        auto& t = told_[connection];
        ++t.awaiting;
        t.last = now;
        tracked_.store(told_.size());
    }
    return std::shared_ptr<void>(nullptr, [this, connection](void*) { release(connection); });
}

void SessionNews::release(const std::string& connection) {
    std::lock_guard lock(mutex_);
    if (auto it = told_.find(connection); it != told_.end()) {
        if (it->second.awaiting > 0) --it->second.awaiting;
        it->second.last = Clock::now();
    }
}

bool SessionNews::tracks(const std::string& connection) {
    if (tracked_.load() == 0) return false;
    std::lock_guard lock(mutex_);
    return told_.contains(connection);
}

bool SessionNews::answer(const std::string& connection, std::string_view text) {
    std::lock_guard lock(mutex_);
    auto it = told_.find(connection);
    if (it == told_.end()) return true;
    const auto d = digest(text);
    if (take(it->second.pushed, d)) return false;
    keep(it->second.answered, d);
    return true;
}

SessionNews::Push SessionNews::push(const std::string& connection, std::string_view text) {
    std::lock_guard lock(mutex_);
    auto it = told_.find(connection);
    if (it == told_.end()) return Push::as_event;
    const auto d = digest(text);
    if (take(it->second.answered, d)) return Push::drop;
    if (it->second.awaiting == 0) return Push::as_event;
    keep(it->second.pushed, d);
    return Push::as_reply;
}

}  // namespace velk::sessions
