#pragma once
// The writes of one domain's stored rows that follow the replicated state, run one at a time:
// each from the state as it is when it runs, so that a snapshot's store that read the state
// before a removal cannot write the record back after it. One per domain, made by the daemon and
// handed to the domain's needs, each domain's a type of its own made from this one. Never held
// across a co_await.
#include <mutex>
#include <utility>

namespace velk {

class SerialRowWrites {
public:
    template <typename Fn>
    decltype(auto) run(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)();
    }

private:
    std::mutex mutex_;
};

}  // namespace velk
