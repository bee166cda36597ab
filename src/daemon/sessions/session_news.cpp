#include "daemon/sessions/session_news.hpp"

#include <algorithm>
#include <functional>

namespace velk::sessions {

namespace {

using Clock = std::chrono::steady_clock;
using Kept = SessionNews::Kept;
// How long news is kept: the push of a change follows its answer within moments, or was shed. A
// count would not do: a client may have thousands of requests under way at once.
constexpr auto kKeep = std::chrono::seconds(60);

std::size_t digest(std::string_view text) { return std::hash<std::string_view>{}(text); }

void expire(Kept& list, Clock::time_point now) {
    while (!list.empty() && now - list.front().second > kKeep) list.pop_front();
}

// Takes `d` out of `list` when it is there. Answers and pushes mostly come in the same order, so
// the match is near the front.
bool take(Kept& list, std::size_t d, Clock::time_point now) {
    expire(list, now);
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == d; });
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

void keep(Kept& list, std::size_t d, Clock::time_point now) {
    expire(list, now);
    list.emplace_back(d, now);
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
    const auto now = Clock::now();
    if (take(it->second.pushed, d, now)) return false;
    keep(it->second.answered, d, now);
    return true;
}

SessionNews::Push SessionNews::push(const std::string& connection, std::string_view text) {
    std::lock_guard lock(mutex_);
    auto it = told_.find(connection);
    if (it == told_.end()) return Push::as_event;
    const auto d = digest(text);
    const auto now = Clock::now();
    if (take(it->second.answered, d, now)) return Push::drop;
    if (it->second.awaiting == 0) return Push::as_event;
    keep(it->second.pushed, d, now);
    return Push::as_reply;
}

}  // namespace velk::sessions
