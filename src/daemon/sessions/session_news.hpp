#pragma once
// A new session's record and a session's end reach the client that asked for them once. Served
// by another node, such a request is answered with that node's reply, while this node pushes
// every client, the asker among them, the change it replicates from there; either may come
// first. While an answer is on its way, such news pushed to the asker goes as a reply (never
// shed) and the answer is then dropped; an answer that comes first makes the asker's push drop.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace velk::sessions {

class SessionNews {
public:
    // Held while a request of `connection` is answered by another node.
    std::shared_ptr<void> awaiting(const std::string& connection);
    // Whether the answer `text` still has to be sent to `connection` (else it was pushed already).
    bool answer(const std::string& connection, std::string_view text);
    // Whether news for `connection` needs looking at (else it goes as an event).
    bool tracks(const std::string& connection);
    enum class Push { drop, as_reply, as_event };
    // How the news `text` goes to `connection`.
    Push push(const std::string& connection, std::string_view text);

    // Digests of messages, oldest first, each with the time it was kept.
    using Kept = std::deque<std::pair<std::size_t, std::chrono::steady_clock::time_point>>;

private:
    struct Told {
        Kept pushed;    // pushed as a reply while an answer was on its way
        Kept answered;  // sent as the answer before its push came
        int awaiting = 0;
        std::chrono::steady_clock::time_point last{};
    };
    void release(const std::string& connection);

    std::mutex mutex_;
    std::unordered_map<std::string, Told> told_;
    std::atomic<std::size_t> tracked_{0};  // told_.size(), read without the lock
};

}  // namespace velk::sessions
