#pragma once
// A counting semaphore for coroutines: a task waiting for a permit is suspended, no thread
// blocks. Permits are handed to waiters in arrival order.
#include "util/awaitable.hpp"
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace velk {

class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
public:
    explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}

    // Gives its permit back when destroyed.
    class Permit {
    public:
        Permit() = default;
        explicit Permit(std::shared_ptr<AsyncSemaphore> owner) : owner_(std::move(owner)) {}
        Permit(Permit&& o) noexcept = default;
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                reset();
                owner_ = std::move(o.owner_);
            }
            return *this;
        }
        ~Permit() { reset(); }
        bool held() const { return owner_ != nullptr; }
        void reset() {
            if (auto o = std::move(owner_)) o->release();
        }

    private:
        std::shared_ptr<AsyncSemaphore> owner_;
    };

    boost::asio::awaitable<Permit> acquire();
    std::size_t available() const {
        std::lock_guard lock(mutex_);
        return available_;
    }

private:
    using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    void release();

    mutable std::mutex mutex_;
    std::size_t available_;
    std::deque<std::shared_ptr<Wake>> waiters_;
};

}  // namespace velk
