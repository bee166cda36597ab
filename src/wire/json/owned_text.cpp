/*
 * Copies strings out of an owned message text while handing back the memory pages they filled.
 * take_text asks holding whether the string is a large part of the thread's current text; if so it
 * copies in steps of kLargeText bytes, and give_back releases and records the pages behind each
 * step. The records let holding refuse a large string whose pages are gone.
 */
#include "wire/json/owned_text.hpp"

#include <algorithm>
#include <stdexcept>

#include "util/memory_pages.hpp"

namespace velk::json {

namespace {

thread_local OwnedText* current = nullptr;

std::uintptr_t address(const char* p) { return reinterpret_cast<std::uintptr_t>(p); }

}  // namespace

// Nested texts form a chain through outer_, so they must end in the reverse order of their start
// for current to be restored.
OwnedText::OwnedText(std::string& text) : begin_(text.data()), size_(text.size()), outer_(current) { current = this; }

OwnedText::~OwnedText() { current = outer_; }

OwnedText* OwnedText::holding(std::string_view text) {
    OwnedText* owned = current;
    if (!owned || text.size() < kLargeText || text.data() < owned->begin_ ||
        text.data() + text.size() > owned->begin_ + owned->size_)
        return nullptr;
    const auto from = address(text.data()), to = from + text.size();
    // Read again once its pages went back, it would read as zeros: a fault in the decoder, never data.
    for (const auto& gone : owned->given_)
        if (from < gone.end && gone.begin < to)
            throw std::logic_error("a decoded string was read again after its memory went back");
    return owned;
}

void OwnedText::give_back(std::string_view text, std::size_t& from, std::size_t to) {
    const PageSpan gone = give_back_pages(text.data() + from, to - from);
    if (gone.empty()) return;
    if (!given_.empty() && given_.back().end == gone.begin)
        given_.back().end = gone.end;
    else
        given_.push_back(gone);
    // gone may end before to; starting the next call there offers the leftover bytes again along
    // with the next piece.
    from = gone.end - address(text.data());
}

void take_text(std::string_view text, std::string& out) {
    OwnedText* owned = OwnedText::holding(text);
    if (!owned) {
        out.assign(text);
        return;
    }
    out.clear();
    out.reserve(text.size());
    std::size_t given = 0;
    for (std::size_t at = 0; at < text.size(); at += kLargeText) {
        const std::size_t n = std::min(kLargeText, text.size() - at);
        out.append(text.data() + at, n);
        owned->give_back(text, given, at + n);
    }
}

}  // namespace velk::json
