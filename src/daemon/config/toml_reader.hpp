#pragma once
// Typed reading of parsed TOML values, with the configuration's error texts: the message, the
// value's position and the key path, rendered with a line excerpt and a caret.
#include <toml++/toml.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace velk::toml_read {

// A value that does not fit. `region` is the offending value's place in the file.
struct ReadError {
    std::string message;
    std::optional<toml::source_region> region;
    std::vector<std::string> keys;  // root outward
};

// "TOML parse error at line L, column C", gutter, line, carets, message ("in `a.b`" without a
// position). Every line ends with a newline.
std::string render(const ReadError& error, std::string_view text);

// Parses `text`; a syntax error becomes a velk::Error with the rendered text.
toml::table parse_document(std::string_view text);
// Runs `fn`; a ReadError it throws becomes a velk::Error with the rendered text.
template <typename Fn>
auto rendered(std::string_view text, Fn&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const ReadError& e) {
        throw Error(render(e, text));
    }
}

[[noreturn]] void fail(std::string message, const toml::node* at = nullptr);
// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "sequence", "map".
std::string describe(const toml::node& value);
[[noreturn]] void invalid_type(const toml::node& value, std::string_view expected);

std::string read_string(const toml::node& value);
bool read_bool(const toml::node& value);
// Its texts say what fits in words ("a whole number from 0 to 65535").
std::uint64_t read_unsigned(const toml::node& value, std::uint64_t max);
std::int64_t read_i64(const toml::node& value);
std::vector<std::string> read_string_list(const toml::node& value);
std::map<std::string, std::string> read_string_map(const toml::node& value);

// A key that a record reader skipped: its record has no field of that name.
struct SkippedKey {
    const toml::table* table = nullptr;  // the table that holds it
    std::string key;
    const toml::node* value = nullptr;
    toml::source_region key_region;
    std::vector<std::string> known_before;  // the record's keys defined before it there, nearest first
    std::optional<std::string> nearest;     // the record's key it is most likely a typo of
};

// While one lives, the record readers of this thread hand it the keys they skip. Reading one
// file is one call on one thread, and the readers of its sections need not pass it on.
class SkippedKeys {
public:
    SkippedKeys();
    ~SkippedKeys();
    SkippedKeys(const SkippedKeys&) = delete;
    SkippedKeys& operator=(const SkippedKeys&) = delete;
    static SkippedKeys* active();
    std::vector<SkippedKey> keys;

private:
    SkippedKeys* outer_;
};

// Byte offset in `text` of a 1-based (line, column in characters) position.
std::size_t byte_offset(std::string_view text, const toml::source_position& pos);

struct Entry {
    std::string_view key;
    const toml::node* node;
    toml::source_region key_region;
};
// Entries of a table in the order the file defines them.
std::vector<Entry> entries_in_file_order(const toml::table& table);

// Runs `fn` for the value under `key`: errors gain the key at the front of their path and,
// when they have no position yet, the value's position.
template <typename Fn>
auto at_key(std::string_view key, const toml::node& value, Fn&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (ReadError& e) {
        e.keys.insert(e.keys.begin(), std::string(key));
        if (!e.region) e.region = value.source();
        throw;
    }
}

// Reads one record from a table or inline table (by key) or an array (by position).
class RecordReader {
public:
    struct Alias {
        std::string_view name;
        std::size_t field;
    };

    RecordReader(std::string_view record_name, std::initializer_list<std::string_view> fields,
                 std::initializer_list<Alias> aliases = {});
    RecordReader(std::string_view record_name, std::vector<std::string_view> fields, std::vector<Alias> aliases = {});

    // Calls `on_field(index, value)` for each field present; throws for a value of the wrong kind.
    void read(const toml::node& value, const std::function<void(std::size_t, const toml::node&)>& on_field);
    bool seen(std::size_t field) const { return seen_[field]; }
    // Fails ("missing field `x`" or the positional length error) when `field` was not given.
    void require(std::size_t field) const;
    std::string expected_text() const { return "struct " + std::string(name_); }

private:
    void skip(SkippedKeys& sink, const toml::table& table, std::string_view key, const toml::node& value,
              const toml::source_region& key_region, const std::vector<std::string>& known_before) const;

    std::string_view name_;
    std::vector<std::string_view> fields_;
    std::vector<Alias> aliases_;
    std::vector<bool> seen_;
    bool positional_ = false;
    std::size_t positional_count_ = 0;
};

}  // namespace velk::toml_read
