/*
 * Feeds bytes through the parser into the terminal, except while a synchronized update is open,
 * when they collect in a buffer. The buffer is applied in one go once the end marker arrives or
 * the size limit is reached, and whatever follows goes back to direct parsing. Parser and terminal
 * live as long as the emulator, so a sequence cut between calls continues where it stopped.
 */
#include "term/term_emu.hpp"

#include <algorithm>

#include "term/term_render.hpp"
#include "term/vt_parser.hpp"
#include "term/vt_terminal.hpp"

namespace velk::term {

namespace {

constexpr std::string_view end_sync_update = "\x1b[?2026l";

int clamp_size(std::uint16_t value, std::uint16_t max) { return std::clamp<int>(value, 1, max); }

}  // namespace

struct TermEmu::Impl {
    Impl(std::uint16_t cols, std::uint16_t rows, std::size_t scrollback)
        : term(clamp_size(cols, max_columns), clamp_size(rows, max_rows), scrollback) {}

    // Holds bytes back while a synchronized update is open; returns how many it took.
    std::size_t feed_sync(std::string_view bytes) {
        // Below sync_buffer_limit on entry, because reaching the limit applies and empties the
        // buffer; feed therefore gets ahead by at least one byte per call.
        const std::size_t before = held.size();
        const std::size_t take = std::min(bytes.size(), sync_buffer_limit - before);
        held.append(bytes.substr(0, take));
        // The end marker may straddle two calls: search from just before the new bytes.
        std::size_t from = before >= end_sync_update.size() - 1 ? before - (end_sync_update.size() - 1) : 0;
        // With 100 bytes held, the search starts at 93: the marker has 8 bytes, so up to 7 of them
        // may already be there.
        std::size_t found = held.find(end_sync_update, from);
        if (found != std::string::npos) {
            std::size_t end = found + end_sync_update.size();
            // Bytes after the marker are cut off again and left out of the returned count, so feed
            // parses them as normal output. With 20 bytes held and the marker ending at 26, the
            // call reports 6 taken.
            held.resize(end);
            apply_held();
            return end - before;
        }
        if (held.size() >= sync_buffer_limit) apply_held();
        return take;
    }

    // Applies the held bytes in one go; an update started inside them is part of this one.
    void apply_held() {
        syncing = false;
        // The parser's return value is not used here, so the held bytes have to be consumed in
        // this single call, without stopping at a nested start.
        term.allow_sync_start(false);
        parser.advance(term, held);
        term.allow_sync_start(true);
        // Drops any start noted meanwhile; otherwise feed could take it for a new update.
        term.take_sync_start();
        held.clear();
        // One large update should not leave up to 2 MiB allocated for the emulator's lifetime.
        if (held.capacity() > 64 * 1024) held.shrink_to_fit();
    }

    VtParser parser;
    Terminal term;
    std::string held;
    bool syncing = false;
};

TermEmu::TermEmu(std::uint16_t cols, std::uint16_t rows, std::size_t scrollback)
    : impl_(std::make_unique<Impl>(cols, rows, scrollback)) {}

// Defined here, where Impl is complete, as unique_ptr needs for deletion. A moved-from emulator
// has a null impl_ and may only be destroyed or assigned to.
TermEmu::~TermEmu() = default;
TermEmu::TermEmu(TermEmu&&) noexcept = default;
TermEmu& TermEmu::operator=(TermEmu&&) noexcept = default;

void TermEmu::feed(std::string_view bytes) {
    Impl& s = *impl_;
    while (!bytes.empty()) {
        if (s.syncing) {
            bytes.remove_prefix(s.feed_sync(bytes));
            continue;
        }
        // The parser reports how much it consumed, so bytes behind an update's start reach
        // feed_sync on the next pass.
        bytes.remove_prefix(s.parser.advance(s.term, bytes));
        if (s.term.take_sync_start()) s.syncing = true;
    }
}

void TermEmu::resize(std::uint16_t cols, std::uint16_t rows) {
    impl_->term.resize(clamp_size(cols, max_columns), clamp_size(rows, max_rows));
}

// Reads only the grid: bytes held for an open update do not show yet, and the same goes for
// screen_text.
std::vector<std::string> TermEmu::visible_lines() const {
    return plain_lines(impl_->term.grid(), impl_->term.clusters());
}

std::vector<std::string> TermEmu::screen_text(std::uint16_t width) const {
    return render_rows(impl_->term.grid(), impl_->term.clusters(), impl_->term.cursor_visible(), width);
}

std::uint16_t TermEmu::cols() const { return static_cast<std::uint16_t>(impl_->term.cols()); }
std::uint16_t TermEmu::rows() const { return static_cast<std::uint16_t>(impl_->term.lines()); }
bool TermEmu::alt_screen() const { return impl_->term.alt_screen(); }
bool TermEmu::cursor_visible() const { return impl_->term.cursor_visible(); }
std::size_t TermEmu::scrollback_lines() const { return impl_->term.grid().history().size(); }

}  // namespace velk::term
