#include "wire/json/describe.hpp"

#include <utf8proc.h>

#include "wire/json/number_text.hpp"

namespace velk::json {
namespace {

bool needs_unicode_escape(utf8proc_int32_t cp) {
    const auto* prop = utf8proc_get_property(cp);
    if (prop->boundclass == UTF8PROC_BOUNDCLASS_EXTEND) return true;
    switch (prop->category) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CN: return true;
        case UTF8PROC_CATEGORY_ZS: return cp != ' ';
        default: return false;
    }
}

void append_hex_escape(std::string& out, std::uint32_t cp) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
        unsigned d = (cp >> shift) & 0xf;
        if (d == 0 && !started && shift > 0) continue;
        started = true;
        out += hex[d];
    }
    out += '}';
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
    out += '"';
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
            ++p;
            --left;
            continue;
        }
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {  // not UTF-8: show the byte
            append_hex_escape(out, c);
            ++p;
            --left;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case 0: out += "\\0"; break;
            default:
                if (needs_unicode_escape(cp))
                    append_hex_escape(out, static_cast<std::uint32_t>(cp));
                else
                    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        }
        p += n;
        left -= n;
    }
    out += '"';
}

std::string describe(const Node& v) {
    std::string out;
    switch (v.kind()) {
        case Kind::Null: out = "null"; break;
        case Kind::Bool: out = v.as_bool() ? "boolean `true`" : "boolean `false`"; break;
        case Kind::U64:
            out = "integer `";
            append_u64(out, v.as_u64());
            out += '`';
            break;
        case Kind::I64:
            out = "integer `";
            append_i64(out, v.as_i64());
            out += '`';
            break;
        case Kind::F64:
            out = "floating point `";
            append_f64(out, v.as_f64());
            out += '`';
            break;
        case Kind::String:
            out = "string ";
            append_debug_quoted(out, v.as_string());
            break;
        case Kind::Array: out = "sequence"; break;
        case Kind::Object: out = "map"; break;
    }
    return out;
}

}  // namespace velk::json
