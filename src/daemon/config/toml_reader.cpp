#include "daemon/config/toml_reader.hpp"

#include <algorithm>
#include <charconv>

#include "daemon/config/secret_mask.hpp"
#include "util/nearest_name.hpp"
#include "wire/json/describe.hpp"

namespace velk::toml_read {
namespace {

std::string_view line_of(std::string_view text, std::size_t line_number, std::size_t* line_start) {
    std::size_t start = 0;
    for (std::size_t line = 1; line < line_number; ++line) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            start = text.size();
            break;
        }
        start = nl + 1;
    }
    auto end = text.find('\n', start);
    std::string_view content = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    if (line_start) *line_start = start;
    return content;
}

thread_local SkippedKeys* active_skipped = nullptr;

std::string format_float(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

// The dotted name of the table whose header was last seen before `line` (empty: the root).
std::string enclosing_table(std::string_view text, std::size_t line) {
    std::string table;
    std::size_t start = 0;
    for (std::size_t n = 1; n < line && start < text.size(); ++n) {
        auto nl = text.find('\n', start);
        std::string_view l = text.substr(start, nl == text.npos ? text.npos : nl - start);
        start = nl == text.npos ? text.size() : nl + 1;
        auto first = l.find_first_not_of(" \t");
        if (first == l.npos || l[first] != '[') continue;
        l.remove_prefix(first);
        bool array = l.size() > 1 && l[1] == '[';
        l.remove_prefix(array ? 2 : 1);
        auto close = l.find(']');
        if (close == l.npos) continue;
        std::string name;
        for (char c : l.substr(0, close)) {
            if (c != ' ' && c != '\t') name += c;
        }
        table = name;
    }
    return table;
}

// toml++ words a repeated key as "cannot redefine existing <kind> '<key>'"; we name it the
// way the configuration's messages do.
std::string parse_error_message(const toml::parse_error& e, std::string_view text) {
    std::string_view desc = e.description();
    static constexpr std::string_view marker = "cannot redefine existing ";
    auto at = desc.find(marker);
    if (at == desc.npos) return std::string(desc);
    auto open = desc.find('\'', at);
    auto close = desc.rfind('\'');
    if (open == desc.npos || close == open) return std::string(desc);
    std::string key(desc.substr(open + 1, close - open - 1));
    bool header = desc.find("table header") != desc.npos;
    std::size_t line = e.source().begin.line;
    std::size_t ls = 0;
    std::string_view content = line_of(text, line, &ls);
    auto brace = content.find('{');
    if (!header && brace != content.npos && brace + 1 < e.source().begin.column) {
        return "duplicate key `" + key.substr(key.rfind('.') + 1) + "`";
    }
    std::string full = header ? key : [&] {
        std::string table = enclosing_table(text, line);
        return table.empty() ? key : table + "." + key;
    }();
    auto dot = full.rfind('.');
    if (dot == std::string::npos) return "duplicate key `" + full + "` in document root";
    return "duplicate key `" + full.substr(dot + 1) + "` in table `" + full.substr(0, dot) + "`";
}

}  // namespace

std::size_t byte_offset(std::string_view text, const toml::source_position& pos) {
    std::size_t start = 0;
    line_of(text, pos.line, &start);
    std::size_t offset = start;
    for (std::size_t col = 1; col < pos.column && offset < text.size(); ++col) {
        ++offset;
        while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
    }
    return offset;
}

SkippedKeys::SkippedKeys() : outer_(active_skipped) { active_skipped = this; }
SkippedKeys::~SkippedKeys() { active_skipped = outer_; }
SkippedKeys* SkippedKeys::active() { return active_skipped; }

namespace {

// A message about a secret's value with what it quotes of the value found (between backquotes,
// before what was expected) masked, as its line is: "invalid type: integer `*****`, expected a
// string". Other messages quote keys, not values.
std::string without_quoted_value(const std::string& message) {
    if (!message.starts_with("invalid type: ") && !message.starts_with("invalid value: ")) return message;
    std::string out = message;
    const std::size_t end = std::min(out.find(", expected"), out.size());
    bool inside = false;
    for (std::size_t i = 0; i < end; ++i) {
        if (out[i] == '`')
            inside = !inside;
        else if (inside)
            out[i] = '*';
    }
    return out;
}

// Whether the key at the dotted `path` holds a secret.
bool secret_path(const std::vector<std::string>& keys) {
    if (keys.empty()) return false;
    std::string table;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) table += (table.empty() ? "" : ".") + keys[i];
    return is_secret_config_key(table, keys.back());
}

}  // namespace

std::string render(const ReadError& error, std::string_view text) {
    std::string out;
    bool secret = secret_path(error.keys);
    if (error.region) {
        const auto& begin = error.region->begin;
        std::size_t line_start = 0;
        std::string_view content = line_of(text, begin.line, &line_start);
        std::string line_num = std::to_string(begin.line);
        std::string gutter(line_num.size() + 1, ' ');
        std::size_t from = byte_offset(text, begin);
        std::size_t to = byte_offset(text, error.region->end);
        std::size_t carets = to > from ? to - from : 1;
        carets = std::max<std::size_t>(1, std::min(carets, content.size()));
        out += "TOML parse error at line " + line_num + ", column " + std::to_string(begin.column) + "\n";
        out += gutter + "|\n";
        out += line_num + " | ";
        const std::string shown = mask_secret_config_line(content, enclosing_table(text, begin.line));
        secret = secret || shown != content;
        out += shown;
        out += "\n";
        out += gutter + "|" + std::string(begin.column, ' ') + std::string(carets, '^') + "\n";
    }
    out += (secret ? without_quoted_value(error.message) : error.message) + "\n";
    if (!error.region && !error.keys.empty()) {
        std::string path;
        for (const auto& k : error.keys) {
            if (!path.empty()) path += '.';
            path += k;
        }
        out += "in `" + path + "`\n";
    }
    return out;
}

toml::table parse_document(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        ReadError err{parse_error_message(e, text), toml::source_region{e.source().begin, e.source().begin, {}}, {}};
        throw Error(render(err, text));
    }
}

void fail(std::string message, const toml::node* at) {
    ReadError e{std::move(message), std::nullopt, {}};
    if (at) e.region = at->source();
    throw e;
}

std::string describe(const toml::node& value) {
    switch (value.type()) {
        case toml::node_type::string: {
            std::string out = "string ";
            json::append_debug_quoted(out, value.as_string()->get());
            return out;
        }
        case toml::node_type::integer: return "integer `" + std::to_string(value.as_integer()->get()) + "`";
        case toml::node_type::floating_point:
            return "floating point `" + format_float(value.as_floating_point()->get()) + "`";
        case toml::node_type::boolean:
            return std::string("boolean `") + (value.as_boolean()->get() ? "true" : "false") + "`";
        case toml::node_type::array: return "sequence";
        default: return "map";  // tables, dates and times
    }
}

void invalid_type(const toml::node& value, std::string_view expected) {
    fail("invalid type: " + describe(value) + ", expected " + std::string(expected), &value);
}

std::string read_string(const toml::node& value) {
    if (auto s = value.as_string()) return s->get();
    invalid_type(value, "a string");
}

bool read_bool(const toml::node& value) {
    if (auto b = value.as_boolean()) return b->get();
    invalid_type(value, "a boolean");
}

std::uint64_t read_unsigned(const toml::node& value, std::uint64_t max) {
    const std::string expected = "a whole number from 0 to " + std::to_string(max);
    auto i = value.as_integer();
    if (!i) invalid_type(value, expected);
    std::int64_t v = i->get();
    if (v < 0 || static_cast<std::uint64_t>(v) > max) {
        fail("invalid value: integer `" + std::to_string(v) + "`, expected " + expected, &value);
    }
    return static_cast<std::uint64_t>(v);
}

std::int64_t read_i64(const toml::node& value) {
    if (auto i = value.as_integer()) return i->get();
    invalid_type(value, "a whole number");
}

std::vector<std::string> read_string_list(const toml::node& value) {
    auto arr = value.as_array();
    if (!arr) invalid_type(value, "a sequence");
    std::vector<std::string> out;
    out.reserve(arr->size());
    for (const auto& element : *arr) out.push_back(read_string(element));
    return out;
}

std::map<std::string, std::string> read_string_map(const toml::node& value) {
    auto table = value.as_table();
    if (!table) invalid_type(value, "a map");
    std::map<std::string, std::string> out;
    for (const auto& [key, node, region] : entries_in_file_order(*table)) {
        out.emplace(std::string(key), at_key(key, *node, [&] { return read_string(*node); }));
    }
    return out;
}

std::vector<Entry> entries_in_file_order(const toml::table& table) {
    std::vector<Entry> entries;
    entries.reserve(table.size());
    for (const auto& [key, node] : table) entries.push_back({key.str(), &node, key.source()});
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        const auto& x = a.key_region.begin;
        const auto& y = b.key_region.begin;
        return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    return entries;
}

RecordReader::RecordReader(std::string_view record_name, std::initializer_list<std::string_view> fields,
                           std::initializer_list<Alias> aliases)
    : name_(record_name), fields_(fields), aliases_(aliases), seen_(fields.size(), false) {}

RecordReader::RecordReader(std::string_view record_name, std::vector<std::string_view> fields,
                           std::vector<Alias> aliases)
    : name_(record_name), fields_(std::move(fields)), aliases_(std::move(aliases)), seen_(fields_.size(), false) {}

void RecordReader::read(const toml::node& value, const std::function<void(std::size_t, const toml::node&)>& on_field) {
    if (auto table = value.as_table()) {
        std::vector<std::string> known_before;  // nearest last
        for (const auto& [key, node, key_region] : entries_in_file_order(*table)) {
            std::optional<std::size_t> field;
            for (std::size_t i = 0; i < fields_.size(); ++i) {
                if (fields_[i] == key) field = i;
            }
            for (const auto& alias : aliases_) {
                if (alias.name == key) field = alias.field;
            }
            if (!field) {
                // Unread and unused; the sink, where there is one, keeps it for the next save.
                if (auto* sink = SkippedKeys::active()) skip(*sink, *table, key, *node, key_region, known_before);
                continue;
            }
            if (seen_[*field]) {
                throw ReadError{"duplicate field `" + std::string(fields_[*field]) + "`", key_region, {}};
            }
            seen_[*field] = true;
            at_key(key, *node, [&] { on_field(*field, *node); });
            known_before.emplace_back(fields_[*field]);
        }
        return;
    }
    if (auto array = value.as_array()) {
        positional_ = true;
        positional_count_ = std::min(array->size(), fields_.size());
        for (std::size_t i = 0; i < positional_count_; ++i) {
            seen_[i] = true;
            on_field(i, *array->get(i));
        }
        return;
    }
    invalid_type(value, expected_text());
}

void RecordReader::skip(SkippedKeys& sink, const toml::table& table, std::string_view key, const toml::node& value,
                        const toml::source_region& key_region, const std::vector<std::string>& known_before) const {
    std::vector<std::string_view> names(fields_.begin(), fields_.end());
    for (const auto& alias : aliases_) names.push_back(alias.name);
    sink.keys.push_back({&table, std::string(key), &value, key_region,
                         std::vector<std::string>(known_before.rbegin(), known_before.rend()),
                         nearest_name(key, names)});
}

void RecordReader::require(std::size_t field) const {
    if (seen_[field]) return;
    if (positional_) {
        std::size_t n = fields_.size();
        fail("invalid length " + std::to_string(positional_count_) + ", expected struct " + std::string(name_) +
             " with " + std::to_string(n) + (n == 1 ? " element" : " elements"));
    }
    fail("missing field `" + std::string(fields_[field]) + "`");
}

}  // namespace velk::toml_read
