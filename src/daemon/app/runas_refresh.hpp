#pragma once
// The run-as helper beside the daemon is the one built with it: at every start a missing or
// different helper file is replaced by the image the daemon carries.
#include <filesystem>
#include <optional>
#include <span>

namespace velk {

// The helper image built into this executable; empty when the build carries none.
std::span<const unsigned char> embedded_runas_image();

// Never fails: every problem is logged and leaves the old helper in place (or puts it back).
void refresh_runas_helper(std::span<const unsigned char> image, const std::optional<std::filesystem::path>& exe);

}  // namespace velk
