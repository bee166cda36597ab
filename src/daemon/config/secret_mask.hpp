#pragma once
// Error excerpts quote lines of config.toml; lines that set a secret are shown with the value
// masked, so a typo in the file never prints a token to the terminal or the log.
#include <string>
#include <string_view>

namespace velk {

// Whether `key` inside table `table` (dotted, empty for the root) holds a secret.
bool is_secret_config_key(std::string_view table, std::string_view key);

// `line` with every character of its value replaced by '*' when it assigns a secret key
// (`key = value` inside `table`); otherwise `line` unchanged. Columns stay where they were.
std::string mask_secret_config_line(std::string_view line, std::string_view table);

}  // namespace velk
