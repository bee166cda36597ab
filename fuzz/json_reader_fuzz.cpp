// libFuzzer target: the JSON reader, the first code that unauthenticated bytes reach. Any text
// either parses or fails with the reader's error; what parses writes back as valid UTF-8 that
// parses to the same value. Read in place (from a text it takes apart, as a connection's), it
// parses to the same value or fails with the same text at the same position.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/json/owned_text.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken property: %s\n", what);
        std::abort();
    }
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// What a text reads to, written back, or its failure.
std::string outcome(std::string_view text, bool in_place) {
    try {
        velk::json::Value value;
        if (in_place) {
            std::string copy(text);
            velk::json::OwnedText owned(copy);
            velk::json::Arena arena;
            velk::json::Reader r(owned, arena);
            const auto node = r.parse_value();
            r.end();
            value = velk::json::to_value(node);
        } else {
            value = velk::json::parse(text);
        }
        std::string out;
        velk::json::write_value(out, value);
        return out;
    } catch (const velk::json::DecodeError& e) {
        return std::string("error: ") + e.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check(outcome(text, true) == outcome(text, false), "read in place, a text reads otherwise");
    velk::json::Value value;
    try {
        value = velk::json::parse(text);
    } catch (const velk::json::DecodeError&) {
        return 0;
    }
    std::string out;
    velk::json::write_value(out, value);
    check(valid_utf8(out), "written JSON is not valid UTF-8");
    std::string again;
    try {
        velk::json::write_value(again, velk::json::parse(out));
    } catch (const velk::json::DecodeError&) {
        check(false, "written JSON does not parse");
    }
    check(again == out, "written JSON does not read back to the same value");
    return 0;
}
