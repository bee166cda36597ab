#pragma once
// The keys of config.toml, table by table, as the reader knows them: each with its type, its
// default and what it sets. The reader takes its key names from here, and the configuration
// reference (docs/configuration.md) is written from the same tables, so neither can name a key
// the other does not.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::config_keys {

struct Key {
    std::string_view name;
    std::string_view type;
    std::string_view default_text;  // as the file would say it; "" when there is none
    std::string_view about;
    // What a reload does with a change, where the table of restart keys does not tell it.
    std::string_view reload = {};
};

struct Table {
    std::string_view path;    // "" for the top level, "cluster", "agents.<kind>", "commands[]", …
    std::string_view header;  // how the file opens it ("[cluster]", "[[commands]]"); "" at the top
    std::string_view about;
    std::span<const Key> keys;
};

// Every table, the top level first, in the reference's order.
std::span<const Table> tables();
// The table at `path`; throws for a path no table has.
const Table& table(std::string_view path);
// The names of its keys, in the order the reader numbers its fields.
std::vector<std::string_view> names(std::string_view path);

// The configuration reference, in Markdown.
std::string reference();

}  // namespace velk::config_keys
