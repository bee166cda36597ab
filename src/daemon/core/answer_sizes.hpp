#pragma once
// What the answer to a request will take, before it is made, where nothing cheaper tells it (a
// file's size, what a session holds): as much as the last answer of its kind took, and as much
// more as the changes that came in since (each could have grown what the answer lists). Kinds
// no answer has been made of yet are made one at a time each, so that a burst of them makes one
// and learns its size, not a copy each of something the daemon cannot tell the size of.
// One for the daemon, shared by its clients' and its peers' requests.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/core/async_semaphore.hpp"
#include "util/awaitable.hpp"

namespace velk {

class AnswerSizes {
public:
    // The answer to a request of `kind` took `bytes` to make and hold.
    void made(std::string_view kind, std::size_t bytes);
    // What the next one is expected to take; nothing for a kind none has been made of.
    std::optional<std::size_t> expected(std::string_view kind) const;
    // What the last one took says no more of the next: it is made once more to learn it.
    void forget(std::string_view kind);
    // `bytes` of changes came in.
    void grew(std::size_t bytes) { grown_.fetch_add(bytes, std::memory_order_relaxed); }

    // For `kind` while none has been made of it: the one turn of making it, waited for
    // kFirstPatience at most (an empty permit once its size is known, or the wait ran out).
    boost::asio::awaitable<AsyncSemaphore::Permit> first_of(std::string kind);
    static constexpr std::chrono::milliseconds kFirstPatience{500};

private:
    struct Made {
        std::size_t bytes = 0;
        std::size_t grown_then = 0;  // `grown_` when it was made
    };
    mutable std::mutex mutex_;
    std::map<std::string, Made, std::less<>> made_;
    std::map<std::string, std::shared_ptr<AsyncSemaphore>, std::less<>> first_;
    std::atomic<std::size_t> grown_{0};
};

}  // namespace velk
