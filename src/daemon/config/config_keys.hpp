#pragma once
// The keys of config.toml, table by table: each with its type, its default, what a reload does
// with it and the member it reads and writes (config_keys.cpp). The reader, the writer, the
// reload's checks and the configuration reference (docs/configuration.md) all walk these rows, so
// none can name a key the others do not.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk {
struct DaemonConfig;
}

namespace velk::config_keys {

struct Key {
    std::string_view name;
    std::string_view type;
    std::string_view default_text;  // as the file would say it; "" when there is none
    std::string_view about;
    // What a reload does with a change, where neither `restart` nor the key's table tells it.
    std::string_view reload = {};
    // A running daemon cannot apply a change: its listeners, files and loops were set up with it.
    bool restart = false;
};

struct Table {
    std::string_view path;    // "" for the top level, "cluster", "agents.<kind>", "commands[]", …
    std::string_view header;  // how the file opens it ("[cluster]", "[[commands]]"); "" at the top
    std::string_view about;
    std::vector<Key> keys;
};

// Every table, the top level first, in the reference's order.
std::span<const Table> tables();
// The table at `path`; throws for a path no table has.
const Table& table(std::string_view path);

// A key whose change waits for a restart, by its dotted path ("port", "cluster.peer_port"), with
// its test of a change.
struct RestartKey {
    std::string name;
    std::function<bool(const DaemonConfig& before, const DaemonConfig& after)> changed;
};
// In the table's order.
const std::vector<RestartKey>& restart_keys();

// The older name a key of the top level is also read under.
std::optional<std::string_view> alias_of(std::string_view key);

// Gives each section that only one of `a` and `b` has to the other at its defaults.
void pair_section_defaults(DaemonConfig& a, DaemonConfig& b);

// The configuration reference, in Markdown.
std::string reference();

}  // namespace velk::config_keys
