#pragma once
// Room for an answer to a peer, taken from the peer's budget before the answer is made: as much
// as it will take where that is known beforehand (the size of the file it reads, what a session
// holds), else as much as the last answer of its kind took. A request that finds no room waits
// while its peer's answers drain, and is refused once none has drained for a while.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/core/memory_budget.hpp"
#include "util/awaitable.hpp"

namespace velk::cluster {

// The size of the last answer to each kind of request.
class AnswerSizes {
public:
    void made(std::string_view kind, std::size_t bytes);
    std::optional<std::size_t> last(std::string_view kind) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t, std::less<>> made_;
};

// Grows `hold` to `bytes` when every level of its budget has room for the rest, or holds little
// but `hold` (one answer larger than a level goes through, alone, beside the few bytes of the
// requests that wait for room, and `at_work`: the small rooms of requests at work, which a wait,
// a hand-off say, may hold for as long as the asker lets it). False, unchanged, otherwise.
bool grow_alone(MemoryHold& hold, std::size_t bytes, std::size_t at_work = 0);

struct RoomWait {
    using Clock = std::chrono::steady_clock;
    // What the request holds already (its own bytes, of its peer's budget), to grow by `bytes`:
    // a request its peer's budget holds alone has the room however large.
    MemoryHold held;
    std::size_t bytes = 0;
    // How long it waits while nothing is given back, and the latest it waits till.
    Clock::duration quiet{};
    Clock::time_point end{};
    // Frees room of its own accord (answers kept to be sent again give way): whether it did.
    std::function<bool(std::size_t bytes)> give_way;
    // Whether the wait is no longer worth it (the request's asker has given it up).
    std::function<bool()> given_up;
    // What requests at work beside it hold for small answers (grow_alone's `at_work`).
    std::function<std::size_t()> at_work;
};

// The request's hold grown by the room, or an empty one (the request's own bytes given back too)
// once the wait ran out or was given up.
boost::asio::awaitable<MemoryHold> wait_for_room(RoomWait wait);

}  // namespace velk::cluster
