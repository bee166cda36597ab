/*
 * Scans terminal output for title sequences and for a cheap hint of a working agent, and turns
 * working or not-working observations into an idle event that must first be confirmed. The
 * scanners keep nothing between calls: the caller stores the returned tail, puts it before the
 * next chunk and scans again. The tracker holds the only state and reads no clock, so the caller
 * supplies the time, watches idle_due_at and calls take_pending once that moment has passed.
 */
#include "daemon/notifications/agent_idle_text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

#include "util/ascii.hpp"
#include "util/regex.hpp"

namespace velk::notifications {

namespace {

constexpr char kEsc = '\x1b';

// Watchers run this over every chunk of output: candidates are found by the first letter, in
// either case, with memchr.
bool contains_ci(std::string_view hay, std::string_view needle) {
    if (needle.empty()) return true;
    if (hay.size() < needle.size()) return false;
    const char lower = ascii_lower(needle[0]);
    const char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 'a' + 'A') : lower;
    // The last offset where the needle still fits: 10 bytes of hay and a 7-byte needle give 3. The
    // size check above keeps the subtraction from wrapping.
    const std::size_t last = hay.size() - needle.size();
    auto next = [&](char c, std::size_t from) {
        const void* p = from <= last ? std::memchr(hay.data() + from, c, last - from + 1) : nullptr;
        return p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
    };
    std::size_t at_lower = next(lower, 0);
    std::size_t at_upper = upper == lower ? std::string_view::npos : next(upper, 0);
    while (at_lower != std::string_view::npos || at_upper != std::string_view::npos) {
        const std::size_t at = std::min(at_lower, at_upper);
        if (ascii_iequal(hay.substr(at + 1, needle.size() - 1), needle.substr(1))) return true;
        // Only the cursor that gave this candidate moves on; the other already points further
        // ahead, or is npos, which min never prefers to a real offset.
        if (at == at_lower)
            at_lower = next(lower, at + 1);
        else
            at_upper = next(upper, at + 1);
    }
    return false;
}

}  // namespace

ExtractedTitles extract_terminal_titles(std::string_view text) {
    ExtractedTitles out;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        if (text[i] != kEsc) {
            const void* esc = std::memchr(text.data() + i, kEsc, n - i);
            if (!esc) break;
            i = static_cast<std::size_t>(static_cast<const char*>(esc) - text.data());
        }
        // A lone escape at the end may be the start of a title, so it is carried over.
        if (i + 1 >= n) {
            out.tail = std::string(text.substr(i));
            break;
        }
        if (text[i + 1] != ']') {
            ++i;
            continue;
        }
        const std::size_t start = i;
        std::size_t j = i + 2;
        while (j < n && text[j] >= '0' && text[j] <= '9') ++j;
        if (j >= n) {
            out.tail = std::string(text.substr(start));
            break;
        }
        if (text[j] != ';') {
            ++i;
            continue;
        }
        const std::string_view code = text.substr(i + 2, j - i - 2);
        const std::size_t body = j + 1;
        std::size_t k = body;
        std::size_t end = std::string_view::npos;
        std::size_t resume = 0;
        while (k < n) {
            if (text[k] == '\a') {
                end = k;
                resume = k + 1;
                break;
            }
            // An escape as the very last byte may be half of the two-byte terminator. It does not
            // count as an end, so the whole sequence goes to the tail and is read again with the
            // next chunk.
            if (text[k] == kEsc && k + 1 < n && text[k + 1] == '\\') {
                end = k;
                resume = k + 2;
                break;
            }
            ++k;
        }
        if (end == std::string_view::npos) {
            out.tail = std::string(text.substr(start));
            break;
        }
        // Other codes are skipped together with their body: code 2 with body "vim" yields "vim",
        // code 10 yields nothing.
        if (code.size() == 1 && code[0] >= '0' && code[0] <= '2')
            out.titles.emplace_back(text.substr(body, end - body));
        i = resume;
    }
    if (out.tail.size() > kOscCarryLimit) out.tail.clear();
    return out;
}

bool looks_like_agent_working(std::string_view text) {
    return contains_ci(text, "working") && contains_ci(text, "esc") && contains_ci(text, "interrupt");
}

void keep_text_tail(std::string& buffer) {
    if (buffer.size() <= kTextTailBytes) return;
    // With 1030 bytes the cut starts at 6; if bytes 6 and 7 continue a character it moves to 8,
    // and 1022 bytes stay.
    std::size_t cut = buffer.size() - kTextTailBytes;
    while (cut < buffer.size() && (static_cast<unsigned char>(buffer[cut]) & 0xC0) == 0x80) ++cut;
    buffer.erase(0, cut);
}

std::string clean_terminal_title(std::string_view title) {
    std::size_t pos = 0;
    while (pos < title.size()) {
        utf8proc_int32_t cp = 0;
        auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(title.data() + pos),
                                    static_cast<utf8proc_ssize_t>(title.size() - pos), &cp);
        if (len <= 0) {
            ++pos;  // an invalid byte is neither a letter nor a digit
            continue;
        }
        auto cat = utf8proc_category(cp);
        // Both range checks rely on the library's enum order, where the letter categories are
        // adjacent and so are the number ones. "* Fix tests" becomes "Fix tests"; a title of
        // symbols alone becomes empty.
        const bool alnum = (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
                           (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
        if (alnum) break;
        pos += static_cast<std::size_t>(len);
    }
    auto rest = title.substr(pos);
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
    return std::string(rest);
}

bool looks_like_shell_prompt(std::string_view title) {
    // Matches "me@host: ~/src" but not "ask me@host: ~/src", since no white space may come before
    // the @.
    static const Regex prompt(R"(^[^\s@:]+@[^\s@:]+:\s*[~/])");
    return prompt.search(title);
}

AgentIdleTracker::Change AgentIdleTracker::observe(bool working, const std::string& detail, IdleClock::time_point now) {
    if (working) {
        pending_detail_.reset();
        idle_due_at_.reset();
        if (working_) return Change::unchanged;
        working_ = true;
        working_since_ = now;
        return Change::became_working;
    }
    // Repeated idle observations change neither the stored detail nor the deadline, so later
    // output cannot postpone the event.
    if (!working_) return Change::unchanged;
    working_ = false;
    auto spell = working_since_ ? now - *working_since_ : IdleClock::duration::zero();
    if (spell < IdleClock::duration::zero()) spell = IdleClock::duration::zero();
    // Work from 0 to 1000 ms arms the event for 2500 ms, and work seen before then disarms it. A
    // spell of 500 ms still returns became_idle but arms nothing.
    if (spell >= kMinWorkingSpell) {
        pending_detail_ = detail;
        idle_due_at_ = now + kIdleConfirmDelay;
    }
    return Change::became_idle;
}

std::optional<std::string> AgentIdleTracker::take_pending() {
    idle_due_at_.reset();
    auto out = std::move(pending_detail_);
    // A moved-from optional still counts as holding a value, so without this reset a second call
    // would return a hollow detail.
    pending_detail_.reset();
    return out;
}

}  // namespace velk::notifications
