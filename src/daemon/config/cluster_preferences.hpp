#pragma once
// cluster_preferences.json beside config.toml: the clients' shared preferences and their time stamp.
#include <filesystem>

#include "wire/cluster.hpp"

namespace velk {

// From config_dir(). A missing, empty or blank file gives empty preferences.
// Throws velk::Error ("reading {path}", "parsing {path}", each with the cause attached).
wire::ClusterPreferences load_cluster_preferences();
wire::ClusterPreferences load_cluster_preferences(const std::filesystem::path& config_dir);

// Replaces the file through cluster_preferences.json.tmp; the caller sets `updated_at`.
// Throws velk::Error ("creating config dir {}", "writing temp preferences {}", "renaming temp preferences to {}").
void save_cluster_preferences(const wire::ClusterPreferences& preferences);
void save_cluster_preferences(const wire::ClusterPreferences& preferences, const std::filesystem::path& config_dir);

// Indented JSON: one member or element per line, two spaces per level, "{}" and "[]" when empty.
std::string pretty_json(const json::Value& value);

}  // namespace velk
