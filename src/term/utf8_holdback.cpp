#include "term/utf8_holdback.hpp"

#include <cstdint>
#include <cstring>

namespace velk::term {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

enum class Step { valid, truncated, invalid };

// Examines the sequence starting at `p`. `len` receives the sequence length (valid), the number
// of bytes available (truncated) or the length of the maximal ill-formed subpart (invalid).
Step examine(const unsigned char* p, std::size_t avail, std::size_t& len) {
    unsigned char b0 = p[0];
    if (b0 < 0x80) {
        len = 1;
        return Step::valid;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0)
            lo = 0xA0;  // no overlong forms
        else if (b0 == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0)
            lo = 0x90;
        else if (b0 == 0xF4)
            hi = 0x8F;  // nothing above U+10FFFF
    } else {
        len = 1;
        return Step::invalid;
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= avail) {
            len = avail;
            return Step::truncated;
        }
        unsigned char b = p[i];
        bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) {
            len = i;
            return Step::invalid;
        }
    }
    len = need;
    return Step::valid;
}

std::size_t ascii_run(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ULL) break;
        i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

// Appends `data` to `out` with ill-formed parts replaced; returns how many trailing bytes form
// a valid incomplete character that the caller should hold back.
std::size_t convert(std::string_view data, std::string& out) {
    auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t n = data.size();
    std::size_t i = 0;
    std::size_t run_start = 0;  // start of the pending valid run not yet appended
    while (i < n) {
        i += ascii_run(p + i, n - i);
        if (i >= n) break;
        std::size_t len = 0;
        switch (examine(p + i, n - i, len)) {
            case Step::valid: i += len; break;
            case Step::truncated: out.append(data.data() + run_start, i - run_start); return n - i;
            case Step::invalid:
                out.append(data.data() + run_start, i - run_start);
                out.append(kReplacement);
                i += len;
                run_start = i;
                break;
        }
    }
    out.append(data.data() + run_start, n - run_start);
    return 0;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size()) {
        i += ascii_run(p + i, bytes.size() - i);
        if (i >= bytes.size()) break;
        std::size_t len = 0;
        if (examine(p + i, bytes.size() - i, len) != Step::valid) break;
        i += len;
    }
    return i;
}

void Utf8HoldBack::feed(std::string_view bytes, std::string& out) {
    out.clear();
    out.reserve(held_len_ + bytes.size());
    feed_append(bytes, out);
}

void Utf8HoldBack::feed_append(std::string_view bytes, std::string& out) {
    if (held_len_ == 0) {
        const std::size_t keep = convert(bytes, out);
        std::memcpy(held_, bytes.data() + bytes.size() - keep, keep);
        held_len_ = keep;
        return;
    }
    std::string data;
    data.reserve(held_len_ + bytes.size());
    data.append(held_, held_len_);
    data.append(bytes);
    const std::size_t keep = convert(data, out);
    std::memcpy(held_, data.data() + data.size() - keep, keep);
    held_len_ = keep;
}

void Utf8HoldBack::finish(std::string& out) {
    out.clear();
    // A held tail is a prefix of one character, so it stands for one replacement.
    if (held_len_ > 0) out.assign(kReplacement);
    held_len_ = 0;
}

}  // namespace velk::term
