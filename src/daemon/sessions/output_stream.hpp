#pragma once
// One session's output: numbered chunks, a bounded replay ring and a live broadcast. Chunks the
// daemon makes itself (status lines, resize and bootstrap markers) are flagged out of band, so a
// program that prints a control prefix can never pass for the daemon.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/broadcast.hpp"
#include "daemon/sessions/output_pacer.hpp"
#include "util/small_block_deque.hpp"
#include "wire/resize_marker_size.hpp"

namespace velk::sessions {

inline constexpr std::string_view kStatusPrefix = "__STATUS__:";
inline constexpr std::string_view kResizePrefix = wire::resize_marker_prefix;
inline constexpr std::string_view kBootstrapPrefix = "__VELK_BOOTSTRAP__:";

inline constexpr std::size_t kOutputBroadcastCapacity = 1024;
inline constexpr std::uint64_t kRingMaxBytes = 4 * 1024 * 1024;
inline constexpr std::uint64_t kRingMaxChunks = 8192;
// Chunks the capture may be behind before the program waits for it (well inside the broadcast,
// so it never needs the room kept aside), and bytes: a flood in flight to it costs this much
// memory, however large its chunks.
inline constexpr std::size_t kPacingWindow = kOutputBroadcastCapacity / 2;
inline constexpr std::uint64_t kPacingWindowBytes = 1024 * 1024;
// Bytes of output a receiver may be behind before it lags, whatever the chunks' number: a client
// that stops reading holds no more of the flood than this. Past the capture's window and one
// burst of the terminal's reads, so the capture never makes the others lag.
inline constexpr std::uint64_t kOutputBroadcastMaxBytes = 3 * 1024 * 1024;
static_assert(kOutputBroadcastMaxBytes >= 2 * kPacingWindowBytes + 512 * 1024);
// The program never waits for a live viewer: a viewer may fall this much further behind, so a
// reading client that pauses a moment during a flood (some 200 ms at 160 MB/s: a loaded machine
// stalls a client, or the loop that serves it, that long) loses nothing.
// The chunks are shared, so the slack costs the bytes behind the slowest viewer once a session.
// Past the ring a viewer that lags gets a terminal reset instead of the ring's replay. In chunks
// too: a line flood read as it is written comes a line a chunk.
inline constexpr std::uint64_t kOutputViewerSlackBytes = 29 * 1024 * 1024;
inline constexpr std::size_t kOutputViewerSlackChunks = 128 * kOutputBroadcastCapacity;
// What the slack of every session together may hold: with it spent, a viewer lags at
// kOutputBroadcastMaxBytes, so a thousand flooded sessions with a stopped viewer each hold
// this, not gigabytes.
inline constexpr std::uint64_t kOutputSlackBudgetBytes = 256ull * 1024 * 1024;
// How long the program may wait for the capture (its database) before the capture is left to
// keep aside what it has not taken.
inline constexpr std::chrono::milliseconds kCaptureWaitLimit{2000};
// The capture is such a reader, and a watcher whose wake-up the loop that types into the terminal
// holds back a moment: it is held no further than half a window, so the program never waits for
// that moment to pass.
static_assert(detail::held_wake_values(kOutputBroadcastCapacity) <= kPacingWindow / 2);
static_assert(detail::kHeldWakeBytes <= kPacingWindowBytes / 2);

// The slack a channel of live viewers may take past its bounds, from the one budget of every
// session's viewers.
ByteSlack viewer_slack();

struct OutputChunk {
    std::uint64_t seq = 0;
    // Shared by the ring and every receiver; never changed after publication.
    std::shared_ptr<const std::string> bytes;
    // Made by the daemon, not by the session's program.
    bool control = false;
    // When it was published: a viewer that reaches it much later is shown the present instead.
    std::chrono::steady_clock::time_point at{};

    const std::string& data() const { return *bytes; }
    std::size_t byte_size() const { return bytes ? bytes->size() : 0; }
};

struct RingReplay {
    bool gap = false;
    std::uint64_t last_seq = 0;       // set for a gap
    std::vector<OutputChunk> chunks;  // set otherwise (may be empty)
};

class OutputRing {
public:
    explicit OutputRing(std::uint64_t max_bytes = kRingMaxBytes, std::uint64_t max_chunks = kRingMaxChunks)
        : max_bytes_(max_bytes), max_chunks_(max_chunks) {}

    void push(OutputChunk chunk);
    RingReplay since(std::uint64_t after) const;
    // The newest chunks, together at most `max_bytes` (at least the newest one).
    std::vector<OutputChunk> tail(std::uint64_t max_bytes) const;

    std::uint64_t last_seq() const { return last_seq_; }
    std::uint64_t total_bytes() const { return total_bytes_; }
    std::size_t size() const { return chunks_.size(); }

private:
    SmallBlockDeque<OutputChunk> chunks_;
    std::uint64_t total_bytes_ = 0;
    std::uint64_t max_bytes_;
    std::uint64_t max_chunks_;
    std::uint64_t last_seq_ = 0;
};

// The three sinks of one session, shared by the session, its PTY reader and its publishers.
class SessionOutput {
public:
    // `viewer_slack`: where its viewers take slack past the bounds (none: a budget of the process's own).
    explicit SessionOutput(std::shared_ptr<MemoryBudget> viewer_slack = nullptr);

    // Output of the session's program. A chunk that begins with a control prefix is split after
    // its first byte, so no frame of program output starts with one; the bytes stay the same.
    std::uint64_t publish(std::string text);
    // Output read in one go: published as by `publish`, one chunk each, with one wake-up of the
    // receivers.
    void publish_batch(std::vector<std::string>& texts);
    // Asked by the terminal's reader before it reads up to `n` chunks: whether the lossless
    // receiver (the capture) is less than a broadcast's capacity behind, so it never loses a
    // chunk, and not its window behind. When not, `wake` is called once it has moved (the reader
    // asks again). `overdue`: the reader has waited a step; a capture that has not moved for a
    // step is let go by its pacing, and once it has been waited for kCaptureWaitLimit it keeps
    // what it misses aside. Live viewers are never waited for. Only the terminal's loop asks.
    bool room_for(std::size_t n, const std::function<void()>& wake, bool overdue);
    // A frame made by the daemon, published as one chunk with its exact bytes.
    std::uint64_t publish_control(std::string text);

    // True when the lossless receivers (the captures) have room for `n` more chunks: a reader
    // that must never block a thread polls it instead of waiting.
    bool capture_has_room(std::size_t n) const { return tx_.wait_for_room(n, std::chrono::milliseconds(0)); }

    // A client's reader.
    BroadcastReceiver<OutputChunk> subscribe() const { return tx_.subscribe(); }
    // A watcher of the output (prompt, idle or URL detection, a leader's replies).
    BroadcastReceiver<OutputChunk> subscribe_watcher() const { return tx_.subscribe(ReceiverRole::watcher); }
    // A capture that stores the output: a watcher that is never skipped.
    BroadcastReceiver<OutputChunk> subscribe_lossless() const { return tx_.subscribe_lossless(ReceiverRole::watcher); }
    // The capture's pacing (see OutputPacer): it has everything through the current last
    // sequence.
    std::shared_ptr<OutputPacer::Reader> pace_reader() const { return pacer_->join(last_seq()); }
    RingReplay since(std::uint64_t after) const;
    std::vector<OutputChunk> tail(std::uint64_t max_bytes) const;
    std::uint64_t last_seq() const;
    // Bytes published since the start.
    std::uint64_t bytes() const;

private:
    std::uint64_t append(std::string text, bool control);

    // Numbering, ring append and broadcast send happen under this one lock, so the ring's order
    // is the numbering's order for every receiver.
    mutable std::mutex mutex_;
    std::uint64_t seq_ = 0;
    std::uint64_t bytes_ = 0;  // published since the start
    OutputRing ring_;
    BroadcastSender<OutputChunk> tx_;
    std::shared_ptr<OutputPacer> pacer_;
    // Since when the terminal's reader has waited for the capture (its loop's alone).
    std::optional<std::chrono::steady_clock::time_point> capture_wait_;
};

// True when a program's chunk would read as a daemon frame on the wire.
bool starts_with_control_prefix(std::string_view text);

// "__VELK_RESIZE__:<cols>x<rows>"
std::string format_resize_marker(std::uint16_t cols, std::uint16_t rows);

}  // namespace velk::sessions
