#pragma once
// Files the daemon writes into a user's directory. A managed file is replaced only while it is
// still the copy the daemon wrote last, which its sidecar (the SHA-256 of those bytes, kept in a
// mirror tree under .velk) records; a copy the user has changed is left alone. Every read and
// write goes through one handle on the working directory that follows no link the directory's
// owner may have planted, and what it creates belongs to that owner.
#include <filesystem>
#include <string_view>

#include "platform/beneath_dir.hpp"

namespace velk::agents::skills {

struct WorkingDir {
    // Throws velk::Error "open working directory <path>: <cause>".
    explicit WorkingDir(std::filesystem::path path);
    // The full path of names beneath it, for messages.
    std::filesystem::path at(const platform::Components& names) const;

    std::filesystem::path path;
    platform::BeneathDir dir;
};

// .velk/<names>.sha256
platform::Components sidecar_names(const platform::Components& names);

// Replaces the file whole (a temporary sibling of its own renamed over it). Throws velk::Error
// "write <path>: <cause>".
void write_file_atomic(const WorkingDir& wd, const platform::Components& names, std::string_view content);
// Creates the directory with its missing parents. Throws velk::Error "create_dir_all <path>: <cause>".
void create_dir_all(const WorkingDir& wd, const platform::Components& names);

// Writes the file and its sidecar (true), or logs and keeps a user-edited file (false; a link or
// anything but a regular file in its place counts as the user's). Throws velk::Error when a read
// or a write fails.
bool write_managed_skill_file(const WorkingDir& wd, const platform::Components& names, std::string_view content);

}  // namespace velk::agents::skills
