#pragma once
// A small TOML document model and its writer with the configuration file's fixed layout: plain
// keys first, then tables and arrays of tables in entry order; arrays of two or more plain values
// one value per line.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::toml_write {

struct Table;

struct Value {
    enum class Kind { string, integer, boolean, array, table, tables };
    Kind kind = Kind::string;
    std::string string;
    std::int64_t integer = 0;
    bool boolean = false;
    std::vector<Value> array;  // plain values
    std::shared_ptr<Table> table;
    std::vector<Table> tables;  // an array of tables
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

}  // namespace velk::toml_write
