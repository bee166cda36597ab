#include "daemon/sessions/output_stream.hpp"

#include "wire/resize_marker.hpp"

namespace velk::sessions {

void OutputRing::push(OutputChunk chunk) {
    last_seq_ = chunk.seq;
    total_bytes_ += chunk.bytes->size();
    chunks_.push_back(std::move(chunk));
    while (!chunks_.empty() && (total_bytes_ > max_bytes_ || chunks_.size() > max_chunks_)) {
        auto n = chunks_.front().bytes->size();
        total_bytes_ = total_bytes_ >= n ? total_bytes_ - n : 0;
        chunks_.pop_front();
    }
}

RingReplay OutputRing::since(std::uint64_t after) const {
    RingReplay out;
    if (after >= last_seq_) return out;
    if (!chunks_.empty() && chunks_.front().seq <= after + 1) {
        for (const auto& c : chunks_) {
            if (c.seq > after) out.chunks.push_back(c);
        }
        return out;
    }
    out.gap = true;
    out.last_seq = last_seq_;
    return out;
}

std::vector<OutputChunk> OutputRing::tail(std::uint64_t max_bytes) const {
    auto first = chunks_.end();
    std::uint64_t bytes = 0;
    while (first != chunks_.begin()) {
        auto before = std::prev(first);
        if (first != chunks_.end() && bytes + before->byte_size() > max_bytes) break;
        bytes += before->byte_size();
        first = before;
    }
    return {first, chunks_.end()};
}

namespace {

// The chunk's bytes in an allocation of their size: a reader's buffer, sized for a whole burst of
// reads, holds a burst cut short in up to twice its size, and the ring and the history keep such
// chunks for as long as they keep the bytes.
std::shared_ptr<const std::string> chunk_bytes(std::string text) {
    if (text.capacity() - text.size() > text.size() / 8 + 64) return std::make_shared<const std::string>(text);
    return std::make_shared<const std::string>(std::move(text));
}

// The slack of the viewers of sessions made without the daemon's budget (a test's).
const std::shared_ptr<MemoryBudget>& own_viewer_slack() {
    static const auto budget = MemoryBudget::make("viewers", kOutputSlackBudgetBytes);
    return budget;
}

}  // namespace

ByteSlack viewer_slack() { return ByteSlack{own_viewer_slack(), kOutputViewerSlackBytes, kOutputViewerSlackChunks}; }

SessionOutput::SessionOutput(std::shared_ptr<MemoryBudget> viewer_slack)
    : tx_(kOutputBroadcastCapacity, kOutputBroadcastMaxBytes,
          ByteSlack{viewer_slack ? std::move(viewer_slack) : own_viewer_slack(), kOutputViewerSlackBytes,
                    kOutputViewerSlackChunks}),
      pacer_(std::make_shared<OutputPacer>(kPacingWindow, kPacingWindowBytes)) {}

bool starts_with_control_prefix(std::string_view text) {
    return text.starts_with(kStatusPrefix) || text.starts_with(kResizePrefix) || text.starts_with(kBootstrapPrefix);
}

std::uint64_t SessionOutput::append(std::string text, bool control) {
    OutputChunk chunk{0, chunk_bytes(std::move(text)), control, std::chrono::steady_clock::now()};
    std::lock_guard lock(mutex_);
    chunk.seq = ++seq_;
    bytes_ += chunk.bytes->size();
    ring_.push(chunk);
    const auto seq = chunk.seq;
    const auto size = chunk.bytes->size();
    tx_.send(std::move(chunk), size);
    pacer_->published(seq, bytes_);
    return seq;
}

std::uint64_t SessionOutput::publish(std::string text) {
    if (starts_with_control_prefix(text)) {
        std::string rest = text.substr(1);
        text.resize(1);
        append(std::move(text), false);
        return append(std::move(rest), false);
    }
    return append(std::move(text), false);
}

void SessionOutput::publish_batch(std::vector<std::string>& texts) {
    std::vector<OutputChunk> chunks;
    chunks.reserve(texts.size() + 1);
    const auto now = std::chrono::steady_clock::now();
    auto add = [&](std::string text) { chunks.push_back(OutputChunk{0, chunk_bytes(std::move(text)), false, now}); };
    for (auto& text : texts) {
        if (starts_with_control_prefix(text)) {
            add(text.substr(0, 1));
            text.erase(0, 1);
        }
        add(std::move(text));
    }
    texts.clear();
    if (chunks.empty()) return;
    std::lock_guard lock(mutex_);
    const auto before = bytes_;
    for (auto& c : chunks) {
        c.seq = ++seq_;
        bytes_ += c.bytes->size();
        ring_.push(c);
    }
    tx_.send_all(chunks, bytes_ - before);
    pacer_->published(seq_, bytes_);
}

bool SessionOutput::room_for(std::size_t n, const std::function<void()>& wake, bool overdue) {
    // Both are asked, so both know whom to wake.
    bool capture = overdue && capture_wait_ && std::chrono::steady_clock::now() - *capture_wait_ >= kCaptureWaitLimit;
    if (!capture) capture = tx_.room_or_notify(n, wake);
    if (capture)
        capture_wait_.reset();
    else if (!capture_wait_)
        capture_wait_ = std::chrono::steady_clock::now();
    const bool paced = pacer_->room_for(n, wake, overdue);
    return capture && paced;
}

std::uint64_t SessionOutput::publish_control(std::string text) { return append(std::move(text), true); }

RingReplay SessionOutput::since(std::uint64_t after) const {
    std::lock_guard lock(mutex_);
    return ring_.since(after);
}

std::vector<OutputChunk> SessionOutput::tail(std::uint64_t max_bytes) const {
    std::lock_guard lock(mutex_);
    return ring_.tail(max_bytes);
}

std::uint64_t SessionOutput::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::uint64_t SessionOutput::last_seq() const {
    std::lock_guard lock(mutex_);
    return seq_;
}

std::string format_resize_marker(std::uint16_t cols, std::uint16_t rows) {
    return wire::format_resize_marker(cols, rows, std::nullopt);
}

}  // namespace velk::sessions
