#pragma once
// Writing a change into config.toml as a person would: the lines of the keys whose values change,
// a new key at the end of its table, a new table at the end of the file, and every other byte
// (comments, blank lines, order, the keys no record knows) as it stood.
#include <toml++/toml.h>

#include <string>
#include <string_view>

#include "daemon/config/daemon_config.hpp"
#include "daemon/config/toml_writer.hpp"

namespace velk {

// The record as the writer lays it out, without the keys no record knows.
toml_write::Table daemon_config_table(const DaemonConfig& config);

// `text` (parsed as `root` and read as `doc`) with each key whose value differs between `base`
// and `next` made to hold its value in `next`; a key that `base` and `next` agree on keeps what
// the file says, so an edit the daemon has not read yet stays. Throws velk::Error for a shape of
// the file it cannot change in place.
std::string edit_config_text(std::string_view text, const toml::table& root, const toml_write::Table& base,
                             const toml_write::Table& doc, const toml_write::Table& next);

// What edit_config_text makes the file hold: `doc`, with each key that changed from `base` to
// `next` as `next` has it.
toml_write::Table merged_table(const toml_write::Table& base, const toml_write::Table& doc,
                               const toml_write::Table& next);

// The same keys with the same values, whatever the order of the keys of each table.
bool same_content(const toml_write::Table& a, const toml_write::Table& b);

// Whether the file's lines end in CRLF, as its first line end tells.
bool ends_lines_with_crlf(std::string_view file_text);
// `text`, written by the daemon with bare LFs, with each of them a CRLF.
std::string with_crlf(std::string_view text);

}  // namespace velk
