#pragma once
// The session's capture holds its program back instead of losing output: the PTY reader waits
// while the capture is a window behind, in chunks or in bytes. A capture that holds the program
// back and has not moved for a whole step of the wait, or that stays behind for kLongestHold
// however it moves, is let go (the broadcast's lossless room still keeps what it has not taken).
// It holds the program back again only once it has caught up and has not been a window behind
// for kHoldAgainAfter, so a capture stalled by its database now and then is not waited for at
// every stall. Live viewers never hold the program: they have slack in the broadcast instead.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "util/small_block_deque.hpp"

namespace velk::sessions {

class OutputPacer : public std::enable_shared_from_this<OutputPacer> {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kHoldAgainAfter{30};
    // The longest one wait of the producer's may last for readers that move but stay behind.
    static constexpr std::chrono::seconds kLongestHold{1};

    class Reader {
    public:
        Reader(std::shared_ptr<OutputPacer> pacer, std::uint64_t taken);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        // Everything through `seq` has been taken by this reader.
        void taken(std::uint64_t seq);
        // The program no longer waits for this reader.
        bool let_go() const { return let_go_.load(); }
        // The program waits for this reader (its wake-up was called for this wait).
        bool holds_back() const { return holds_back_.load(std::memory_order_relaxed); }
        // Called whenever the program starts to wait for this reader (on the program's thread,
        // no lock held).
        void on_held(std::function<void()> wake);

    private:
        friend class OutputPacer;
        std::shared_ptr<OutputPacer> pacer_;
        std::atomic<std::uint64_t> taken_;
        std::atomic<bool> let_go_{false};
        std::atomic<bool> holds_back_{false};
        // While let go: when it was last seen a window behind (ticks of the pacer's clock).
        std::atomic<Clock::rep> behind_at_{0};
        // Where it stood at the last step of the producer's wait (lock held).
        std::uint64_t step_mark_ = 0;
        std::function<void()> on_held_;
    };

    // `window`: chunks a held reader may be behind; `window_bytes`: bytes it may be behind.
    // `now`: the clock the hold-again interval is measured on (tests give their own).
    OutputPacer(std::size_t window, std::uint64_t window_bytes, std::function<Clock::time_point()> now = Clock::now)
        : window_(window), window_bytes_(window_bytes), now_(std::move(now)) {}

    // A reader that has everything through `taken`.
    std::shared_ptr<Reader> join(std::uint64_t taken);
    // The producer, before publishing `n` chunks: true when every held reader has room for them.
    // Otherwise false, and `wake` is called once (on a reader's thread) when they may have; a
    // later call replaces it. `overdue`: another step of the producer's wait has passed; the
    // readers behind that have not moved since the last step (or the start of the wait this
    // pacer held) are let go.
    bool room_for(std::size_t n, const std::function<void()>& wake, bool overdue);
    // The producer published everything through `seq`, `bytes` in all since the start.
    void published(std::uint64_t seq, std::uint64_t bytes);

    std::size_t readers() const;

private:
    // Lock held (all four). True when the producer is to wait (`wake` kept), with the wake-ups
    // of the readers it starts to wait for in `held`.
    bool refuse(std::size_t n, const std::function<void()>& wake, bool overdue,
                std::vector<std::function<void()>>& held);
    bool behind(const Reader& r, std::size_t n) const;
    std::uint64_t bytes_through(std::uint64_t seq) const;
    bool room(std::size_t n) const;
    void wake();

    Clock::rep now_ticks() const { return now_().time_since_epoch().count(); }

    const std::size_t window_;
    const std::uint64_t window_bytes_;
    const std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::vector<Reader*> readers_;  // each removes itself as it ends
    // (last sequence number, bytes through it) of each publication a reader may still be at.
    SmallBlockDeque<std::pair<std::uint64_t, std::uint64_t>> marks_;
    std::function<void()> waker_;
    std::size_t wanted_ = 0;
    bool waiting_since_start_ = false;  // the producer was refused since it last had room
    Clock::rep wait_started_ = 0;
    std::atomic<bool> waiting_{false};
    std::atomic<std::uint64_t> published_{0};
    std::uint64_t published_bytes_ = 0;
};

}  // namespace velk::sessions
