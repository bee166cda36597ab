#pragma once
// Keys of config.toml that no record knows: taken from the file as the user wrote them, named
// in a warning at start-up, and put back where they stood by every save.
#include <toml++/toml.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config/daemon_config.hpp"
#include "daemon/config/toml_reader.hpp"
#include "daemon/config/toml_writer.hpp"

namespace velk {

// The keys the record readers skipped in `root`, parsed from `text`, with their text.
std::vector<UnknownKey> unknown_keys_of(const toml::table& root, std::string_view text,
                                        const std::vector<toml_read::SkippedKey>& skipped);

// The text of the record `table` (as serialize_daemon_config builds it) with `keys` put back,
// each after the known key nearest before it in its table. A key whose table the record no longer
// writes goes with that table; one whose text no longer fits the file (the table it named taken
// apart differently) is left out with a warning.
std::string render_with_unknown_keys(toml_write::Table table, const std::vector<UnknownKey>& keys);

// Whether `a` (read from `a_root`) and `b` (from `b_root`) are the same keys of the same tables
// holding the same values, whatever text stands around them (a comment a new table now comes
// before, say).
bool same_unknown_values(const toml::table& a_root, const std::vector<UnknownKey>& a, const toml::table& b_root,
                         const std::vector<UnknownKey>& b);

// "unknown key `log_fliter` at line 3 of /etc/…/config.toml (did you mean `log_filter`?); kept, not used"
std::string unknown_key_warning(const UnknownKey& key, const std::filesystem::path& file);

}  // namespace velk
