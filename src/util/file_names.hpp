#pragma once
// Names made from a file's name, such as its temporary sibling's: the file's name with parts
// added around it, cut so that the whole is still a name the file system takes, however long
// the file's own name is.
#include <cstddef>
#include <string>
#include <string_view>

namespace velk {

// The longest file name, in bytes, of the file systems the daemon writes (NAME_MAX).
inline constexpr std::size_t kMaxFileNameBytes = 255;

// `head` + `name` + `tail`, with `name` cut short at a character boundary where the whole would
// pass kMaxFileNameBytes.
std::string fitted_file_name(std::string_view head, std::string_view name, std::string_view tail);

}  // namespace velk
