#include "daemon/migration/json_indent.hpp"

#include "wire/json/writer.hpp"

namespace velk::migration {

namespace {

void write_indented(std::string& out, const json::Value& v, int depth) {
    const std::string pad(static_cast<std::size_t>(depth + 1) * 2, ' ');
    const std::string close_pad(static_cast<std::size_t>(depth) * 2, ' ');
    if (v.kind() == json::Kind::Array) {
        if (v.as_array().empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        bool first = true;
        for (const auto& e : v.as_array()) {
            if (!first) out += ",\n";
            first = false;
            out += pad;
            write_indented(out, e, depth + 1);
        }
        out += "\n" + close_pad + "]";
    } else if (v.kind() == json::Kind::Object) {
        if (v.as_object().empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        bool first = true;
        for (const auto& m : v.as_object()) {
            if (!first) out += ",\n";
            first = false;
            out += pad;
            json::write_string(out, m.key);
            out += ": ";
            write_indented(out, m.value, depth + 1);
        }
        out += "\n" + close_pad + "}";
    } else {
        json::write_value(out, v);
    }
}

}  // namespace

std::string indented_json(const json::Value& value) {
    std::string out;
    write_indented(out, value, 0);
    return out;
}

std::string compact_json(const json::Value& value) {
    std::string out;
    json::write_value(out, value);
    return out;
}

bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        unsigned c = p[i];
        int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
        if (extra < 0 || (c >= 0xC0 && c < 0xC2) || c > 0xF4) return false;
        if (i + static_cast<std::size_t>(extra) >= s.size() + (extra == 0 ? 1 : 0) && extra > 0) return false;
        unsigned cp = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            if (i + k >= s.size() || (p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

}  // namespace velk::migration
