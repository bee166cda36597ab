#include "tools/velk/printable.hpp"

#include <cstdio>

#include "util/utf8.hpp"

namespace velk::tool {

namespace {

// One code point of a text, or one byte of it that starts no well-formed UTF-8 sequence.
struct Piece {
    std::size_t size = 1;
    char32_t cp = 0;  // the byte itself when not `utf8`
    bool utf8 = true;
    bool obeyed = false;  // a terminal would take it as (part of) a command
};

Piece piece_at(std::string_view text, std::size_t i) {
    Piece p;
    p.size = utf8_next_code_point(text, i, p.cp);
    const auto byte = static_cast<unsigned char>(text[i]);
    // Overlong forms, surrogates and cut-off sequences are not UTF-8 either.
    if ((p.size == 1 && byte >= 0x80) || (p.size > 1 && !is_valid_utf8(text.substr(i, p.size)))) {
        p = Piece{1, byte, false, true};
        return p;
    }
    p.obeyed = p.cp < 0x20 || (p.cp >= 0x7f && p.cp <= 0x9f);
    return p;
}

void append_escape(std::string& out, const char* format, unsigned value) {
    char escape[8];
    std::snprintf(escape, sizeof escape, format, value);
    out += escape;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Piece p = piece_at(text, i);
        if (p.obeyed)
            append_escape(out, p.utf8 && p.cp >= 0x80 ? "\\u%04x" : "\\x%02x", static_cast<unsigned>(p.cp));
        else if (p.cp == '\\')
            out += "\\\\";
        else
            out.append(text.substr(i, p.size));
        i += p.size;
    }
    return out;
}

std::string printable_json(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < json.size();) {
        const Piece p = piece_at(json, i);
        if (!p.obeyed) {
            if (escaped)
                escaped = false;
            else if (in_string && p.cp == '\\')
                escaped = true;
            else if (p.cp == '"')
                in_string = !in_string;
            out.append(json.substr(i, p.size));
        } else if (!in_string && (p.cp == '\n' || p.cp == '\t')) {
            out += static_cast<char>(p.cp);
        } else {
            escaped = false;
            if (p.utf8)
                append_escape(out, "\\u%04x", static_cast<unsigned>(p.cp));
            else
                out += "\\ufffd";
        }
        i += p.size;
    }
    return out;
}

}  // namespace velk::tool
