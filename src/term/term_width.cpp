#include "term/term_width.hpp"

#include <locale.h>
#include <wchar.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include <utf8proc.h>

namespace velk::term {

namespace {

constexpr char32_t last_code_point = 0x10FFFF;
constexpr std::size_t block_size = 256;
constexpr std::size_t block_count = (last_code_point + 1) / block_size;

// The C library's width of every code point, read once. Blocks of 256 code points hold 2 bits
// each and are shared by the blocks that are alike (most of them): some 30 KB in all.
class WidthTable {
public:
    WidthTable() {
        const Utf8Locale locale;
        std::map<Block, std::uint16_t> seen;
        Block block{};
        for (char32_t c = 0; c <= last_code_point; ++c) {
            const std::size_t i = c % block_size;
            const int w = locale.active() ? c_library_width(c) : estimated_width(c);
            block[i / 4] = static_cast<std::uint8_t>(block[i / 4] | w << (2 * (i % 4)));
            if (i + 1 < block_size) continue;
            auto [it, added] = seen.try_emplace(block, static_cast<std::uint16_t>(blocks_.size()));
            if (added) blocks_.push_back(block);
            index_[c / block_size] = it->second;
            block = {};
        }
    }

    int width(char32_t c) const {
        const std::size_t i = c % block_size;
        return blocks_[index_[c / block_size]][i / 4] >> (2 * (i % 4)) & 3;
    }

private:
    using Block = std::array<std::uint8_t, block_size / 4>;

    // A UTF-8 locale for this thread alone while it lives, whatever the process's own locale is.
    class Utf8Locale {
    public:
        Utf8Locale() {
            for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
                locale_ = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
                if (active()) break;
            }
            if (active()) previous_ = uselocale(locale_);
        }
        ~Utf8Locale() {
            if (!active()) return;
            uselocale(previous_);
            freelocale(locale_);
        }
        Utf8Locale(const Utf8Locale&) = delete;
        Utf8Locale& operator=(const Utf8Locale&) = delete;
        bool active() const { return locale_ != static_cast<locale_t>(nullptr); }

    private:
        locale_t locale_ = static_cast<locale_t>(nullptr);
        locale_t previous_ = static_cast<locale_t>(nullptr);
    };

    // Code points the C library calls unprintable (unassigned ones, the line and paragraph
    // separators) take one column, as terminals show them; controls are told apart before.
    static int c_library_width(char32_t c) {
        const int w = ::wcwidth(static_cast<wchar_t>(c));
        return w < 0 ? 1 : w > 2 ? 2 : w;
    }

    // Without a UTF-8 locale on the host: the rules the C library's table is made by.
    static int estimated_width(char32_t c) {
        if (c >= 0xD800 && c <= 0xDFFF) return 1;
        const auto cp = static_cast<utf8proc_int32_t>(c);
        switch (utf8proc_category(cp)) {
            case UTF8PROC_CATEGORY_MN:
            case UTF8PROC_CATEGORY_ME: return 0;
            case UTF8PROC_CATEGORY_CF: return c == 0xAD ? 1 : 0;
            default: break;
        }
        if ((c >= 0x1160 && c <= 0x11FF) || (c >= 0xD7B0 && c <= 0xD7FF)) return 0;
        return utf8proc_charwidth(cp) == 2 ? 2 : 1;
    }

    std::vector<Block> blocks_;
    std::array<std::uint16_t, block_count> index_{};
};

}  // namespace

int char_width(char32_t c) {
    if (c < 0x7F) return c >= 0x20 ? 1 : -1;
    if (c < 0xA0) return -1;
    if (c > last_code_point) return 1;
    static const WidthTable table;
    return table.width(c);
}

}  // namespace velk::term
