#pragma once
// Files that hold a secret (config.toml, what replaces it, what is kept of it): whoever owns
// one, its group and other accounts get no access to it.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace velk {

// The mode a file holding a secret keeps when it is written again: its owner's permissions
// (reading and writing at least), none for its group or others.
mode_t private_file_mode(mode_t mode);

// Where the regular file `path` gives its group or others any access, takes that away and
// yields the permissions it had; nothing when it gave none, is missing or is no regular file (a
// link is not followed). Throws std::system_error when it cannot be opened or its mode changed.
std::optional<mode_t> make_file_private(const std::filesystem::path& path);

// "0644": permission bits in the octal form chmod takes.
std::string mode_text(mode_t mode);

}  // namespace velk
