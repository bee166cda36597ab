#pragma once
// This node's silence on one link, as its far end sees it: a far end of ours closes a link that
// brought nothing for link_dead_after the period this node's last beat told, and fails at once
// what it asked over it. A frozen or starved node writes nothing meanwhile; once it runs again,
// what it reads on that link was most likely given up by the asker, who told its own client it
// failed. The writer marks each write; any thread may ask.
#include <atomic>
#include <chrono>

namespace velk::cluster {

class OwnSilence {
public:
    using Clock = std::chrono::steady_clock;

    OwnSilence();

    // The link's writer: a beat told the far end `period`; a write begins or has ended.
    void told(std::chrono::seconds period);
    void write_begins(Clock::time_point now);
    void write_ended(Clock::time_point now);

    // Whether nothing was written for longer than the far end allows, now or at any time since
    // the writer began: from then on the far end has most likely given the link up. A link with
    // no writer (yet) is never judged.
    bool given_up(Clock::time_point now);
    // The same as far as it was found so far: for a link whose writer has ended (closed here),
    // whose silence since says nothing.
    bool found_given_up() const { return given_up_.load(); }
    // The link stood past the silence after all (the far end stalled too, say): it was kept, and
    // only a silence from now on says otherwise.
    void kept() { given_up_.store(false); }

private:
    bool past_limit(Clock::rep idle_since, Clock::time_point now) const;

    // When the writer last became idle; kWriting while a write is under way, kNoWriter before
    // the first one.
    static constexpr Clock::rep kNoWriter = 0;
    static constexpr Clock::rep kWriting = -1;
    std::atomic<Clock::rep> idle_since_{kNoWriter};
    std::atomic<std::chrono::milliseconds::rep> allowed_ms_;
    std::atomic<bool> given_up_{false};
};

}  // namespace velk::cluster
