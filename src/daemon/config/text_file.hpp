#pragma once
// Reading a whole settings file as UTF-8 text.
#include <filesystem>
#include <string>
#include <string_view>

namespace velk {

// Throws std::system_error (errno of the failed step, ENOENT for a missing file) or
// velk::Error("stream did not contain valid UTF-8").
std::string read_utf8_file(const std::filesystem::path& path);

}  // namespace velk
