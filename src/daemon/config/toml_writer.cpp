#include "daemon/config/toml_writer.hpp"

#include <cstdio>
#include <limits>

#include "util/error.hpp"

namespace velk::toml_write {
namespace {

std::string basic_string(std::string_view s);
bool is_bare_key(std::string_view key);

}  // namespace

std::string key_text(std::string_view key) { return is_bare_key(key) ? std::string(key) : basic_string(key); }

namespace {

bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string basic_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", u);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// Literal strings read better for backslash-heavy values such as regular expressions.
std::string string_value(std::string_view s) {
    bool wants_literal = s.find_first_of("\\\"") != std::string_view::npos;
    bool literal_ok = s.find('\'') == std::string_view::npos;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) literal_ok = false;
    }
    if (wants_literal && literal_ok) return "'" + std::string(s) + "'";
    return basic_string(s);
}

bool is_table_like(const Value& v) { return v.is_table_like(); }

std::string inline_value(const Value& v);

std::string plain_value(const Value& v) {
    switch (v.kind) {
        case Value::Kind::string: return string_value(v.string);
        case Value::Kind::integer: return std::to_string(v.integer);
        case Value::Kind::boolean: return v.boolean ? "true" : "false";
        case Value::Kind::array: {
            const auto& arr = v.array;
            if (arr.size() < 2) return arr.empty() ? "[]" : "[" + inline_value(arr[0]) + "]";
            std::string out = "[\n";
            for (const auto& e : arr) out += "    " + inline_value(e) + ",\n";
            return out + "]";
        }
        default: return "[]";  // an empty array of tables
    }
}

std::string inline_table(const Table& t) {
    if (t.entries.empty()) return "{}";
    std::string out = "{ ";
    bool first = true;
    for (const auto& [k, v] : t.entries) {
        if (v.is_verbatim()) continue;
        out += (first ? "" : ", ") + key_text(k) + " = " + inline_value(v);
        first = false;
    }
    return out + " }";
}

std::string inline_value(const Value& v) {
    if (v.kind == Value::Kind::array) {
        std::string out = "[";
        for (std::size_t i = 0; i < v.array.size(); ++i) out += (i ? ", " : "") + inline_value(v.array[i]);
        return out + "]";
    }
    if (v.kind == Value::Kind::table) return inline_table(*v.table);
    if (v.kind == Value::Kind::tables) {
        std::string out = "[";
        for (std::size_t i = 0; i < v.tables.size(); ++i) out += (i ? ", " : "") + inline_table(v.tables[i]);
        return out + "]";
    }
    return plain_value(v);
}

void emit_body(std::string& out, const std::string& path, const Table& table);

void emit_header(std::string& out, const std::string& header) {
    if (!out.empty()) out += "\n";
    out += header + "\n";
}

void emit_table(std::string& out, const std::string& path, const Table& table) {
    bool has_plain = false;
    for (const auto& [k, v] : table.entries) has_plain |= !is_table_like(v);
    // A table that only holds sub-tables is implied by their headers.
    if (has_plain || table.entries.empty()) emit_header(out, "[" + path + "]");
    emit_body(out, path, table);
}

void emit_body(std::string& out, const std::string& path, const Table& table) {
    for (const auto& [k, v] : table.entries) {
        if (v.kind == Value::Kind::verbatim_keys)
            out += v.string;
        else if (!is_table_like(v))
            out += key_text(k) + " = " + plain_value(v) + "\n";
    }
    for (const auto& [k, v] : table.entries) {
        if (!is_table_like(v)) continue;
        if (v.kind == Value::Kind::verbatim_tables) {
            if (!out.empty()) out += "\n";
            out += v.string;
            continue;
        }
        std::string child = path.empty() ? key_text(k) : path + "." + key_text(k);
        if (v.kind == Value::Kind::table) {
            emit_table(out, child, *v.table);
        } else {
            for (const auto& element : v.tables) {
                emit_header(out, "[[" + child + "]]");
                emit_body(out, child, element);
            }
        }
    }
}

}  // namespace

Value Value::verbatim(std::string text, bool tables) {
    Value v;
    v.kind = tables ? Kind::verbatim_tables : Kind::verbatim_keys;
    v.string = std::move(text);
    return v;
}

void Table::add(std::string key, std::string value) {
    Value v;
    v.string = std::move(value);
    entries.emplace_back(std::move(key), std::move(v));
}

void Table::add(std::string key, bool value) {
    Value v;
    v.kind = Value::Kind::boolean;
    v.boolean = value;
    entries.emplace_back(std::move(key), std::move(v));
}

void Table::add_int(std::string key, std::int64_t value) {
    Value v;
    v.kind = Value::Kind::integer;
    v.integer = value;
    entries.emplace_back(std::move(key), std::move(v));
}

void Table::add_u64(std::string key, std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw Error("out-of-range value for u64 type");
    }
    add_int(std::move(key), static_cast<std::int64_t>(value));
}

void Table::add(std::string key, const std::vector<std::string>& values) {
    Value v;
    v.kind = Value::Kind::array;
    v.array.reserve(values.size());
    for (const auto& s : values) {
        Value e;
        e.string = s;
        v.array.push_back(std::move(e));
    }
    entries.emplace_back(std::move(key), std::move(v));
}

void Table::add(std::string key, Table table) {
    Value v;
    v.kind = Value::Kind::table;
    v.table = std::make_shared<Table>(std::move(table));
    entries.emplace_back(std::move(key), std::move(v));
}

void Table::add(std::string key, std::vector<Table> tables) {
    Value v;
    v.kind = Value::Kind::tables;
    v.tables = std::move(tables);
    entries.emplace_back(std::move(key), std::move(v));
}

std::string render(const Table& root) {
    std::string out;
    emit_body(out, "", root);
    return out;
}

bool operator==(const Table& a, const Table& b) { return a.entries == b.entries; }

bool operator==(const Value& a, const Value& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Value::Kind::string:
        case Value::Kind::verbatim_keys:
        case Value::Kind::verbatim_tables: return a.string == b.string;
        case Value::Kind::integer: return a.integer == b.integer;
        case Value::Kind::boolean: return a.boolean == b.boolean;
        case Value::Kind::array: return a.array == b.array;
        case Value::Kind::table: return *a.table == *b.table;
        case Value::Kind::tables: return a.tables == b.tables;
    }
    return false;
}

std::string value_text(const Value& value, bool one_line) {
    if (one_line || value.kind == Value::Kind::table || value.kind == Value::Kind::tables) return inline_value(value);
    return plain_value(value);
}

std::string table_text(const std::string& path, const Table& table) {
    std::string out;
    emit_table(out, path, table);
    return out;
}

std::string element_text(const std::string& path, const Table& element) {
    std::string out;
    emit_header(out, "[[" + path + "]]");
    emit_body(out, path, element);
    return out;
}

}  // namespace velk::toml_write
