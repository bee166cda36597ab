#pragma once
// One line of a session's output history: a piece of an output chunk that shares the chunk's
// bytes with the output ring and every reader, so the history of a busy session costs no copy
// of its output. A line made from a text holds that text alone.
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace velk::sessions {

class HistoryLine {
public:
    HistoryLine(std::string text)  // NOLINT: a text is a line of its own
        : chunk_(std::make_shared<const std::string>(std::move(text))), size_(chunk_->size()) {}
    HistoryLine(std::shared_ptr<const std::string> chunk, std::size_t offset, std::size_t size)
        : chunk_(std::move(chunk)), offset_(offset), size_(size) {}

    std::string_view view() const { return std::string_view(*chunk_).substr(offset_, size_); }
    operator std::string_view() const { return view(); }  // NOLINT: read as text wherever text is read
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool starts_with(std::string_view prefix) const { return view().starts_with(prefix); }
    bool ends_with(char c) const { return view().ends_with(c); }
    // The chunk it is a piece of (shared with the ring while the ring holds it).
    const std::shared_ptr<const std::string>& chunk() const { return chunk_; }

    friend bool operator==(const HistoryLine& a, std::string_view b) { return a.view() == b; }
    friend std::ostream& operator<<(std::ostream& out, const HistoryLine& line) { return out << line.view(); }

private:
    std::shared_ptr<const std::string> chunk_;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
};

}  // namespace velk::sessions
