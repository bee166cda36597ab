#pragma once
// VELK_ and PELORA_ name one namespace of environment variables; PELORA_ wins when both are set.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

using EnvMap = std::map<std::string, std::string>;

std::string pelora_env_name(std::string_view suffix);
std::string velk_env_name(std::string_view suffix);

// Mirrors every prefixed variable of the process environment under the other prefix.
// Call once, first thing in main, before any thread exists. Throws velk::Error (naming the
// variable, never its value) if a variable cannot be written back.
void alias_env_prefixes();

// The same rule applied to a map (e.g. the environment of a child process).
EnvMap alias_env_map(EnvMap env);

// The value under PELORA_<suffix>, else VELK_<suffix>.
std::optional<std::string> lookup_env_alias(const EnvMap& env, std::string_view suffix);

}  // namespace velk
