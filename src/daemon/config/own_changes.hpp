#pragma once
// What the daemon's own saves changed in config.toml, key by key: a file saved later from a copy
// older than those saves (an editor's buffer) holds the values they replaced, and a reload of it
// would undo a change a client was told had been made.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/config/toml_writer.hpp"

namespace velk {

// A key's place: its table's names from the root, then its own. A list of tables is one value.
using KeyPath = std::vector<std::string>;

struct OwnChange {
    std::optional<toml_write::Value> before;  // none: the key was not there
    std::optional<toml_write::Value> after;
};
using OwnChanges = std::map<KeyPath, OwnChange>;

// The keys whose values differ from `before` to `after`, with both values.
OwnChanges changed_keys(const toml_write::Table& before, const toml_write::Table& after);
// The value at `path`; none when the file leaves it out.
std::optional<toml_write::Value> value_at(const toml_write::Table& table, const KeyPath& path);
// Sets the value at `path` (its tables made when missing), or takes it out for none.
void set_value_at(toml_write::Table& table, const KeyPath& path, const std::optional<toml_write::Value>& value);
// "cluster.peers".
std::string key_path_text(const KeyPath& path);

}  // namespace velk
