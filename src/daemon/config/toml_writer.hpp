#pragma once
// A small TOML document model and its writer with the configuration file's fixed layout: plain
// keys first, then tables and arrays of tables in entry order; arrays of two or more plain values
// one value per line. Text kept as it was read (keys no record knows) is written as it stands,
// among a table's keys or among its sub-tables.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::toml_write {

struct Table;

struct Value {
    enum class Kind { string, integer, boolean, array, table, tables, verbatim_keys, verbatim_tables };
    Kind kind = Kind::string;
    std::string string;
    std::int64_t integer = 0;
    bool boolean = false;
    std::vector<Value> array;  // plain values
    std::shared_ptr<Table> table;
    std::vector<Table> tables;  // an array of tables

    // Lines of `key = value` (verbatim_keys), or whole tables with their headers, each line ending
    // with a newline; their entry's key is empty.
    static Value verbatim(std::string text, bool tables);
    bool is_verbatim() const { return kind == Kind::verbatim_keys || kind == Kind::verbatim_tables; }
    // Written among the sub-tables (with a header of its own), not among the keys.
    bool is_table_like() const {
        return kind == Kind::table || kind == Kind::verbatim_tables || (kind == Kind::tables && !tables.empty());
    }
};

struct Table {
    std::vector<std::pair<std::string, Value>> entries;

    void add(std::string key, std::string value);
    void add(std::string key, const char* value) { add(std::move(key), std::string(value)); }
    void add(std::string key, bool value);
    void add_int(std::string key, std::int64_t value);
    // Throws velk::Error("out-of-range value for u64 type") above the largest TOML integer.
    void add_u64(std::string key, std::uint64_t value);
    void add(std::string key, const std::vector<std::string>& values);
    void add(std::string key, Table table);
    void add(std::string key, std::vector<Table> tables);
};

std::string render(const Table& root);

// Pieces for editing a file in place.
bool operator==(const Value& a, const Value& b);
bool operator==(const Table& a, const Table& b);
// A bare key, or a quoted one.
std::string key_text(std::string_view key);
// A value after `key = `: arrays of two or more plain values on lines of their own unless
// `one_line`; a table or list of tables always inline.
std::string value_text(const Value& value, bool one_line);
// The table `path` (dotted key texts) with its header and sub-tables, as render writes it.
std::string table_text(const std::string& path, const Table& table);
// One element of the list of tables `path`, with its `[[path]]` header.
std::string element_text(const std::string& path, const Table& element);

}  // namespace velk::toml_write
