#pragma once
// Running processes that an agent session could adopt.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::platform {

struct AdoptableProcess {
    std::uint32_t pid = 0;
    std::optional<std::string> working_dir;  // the directory holding the executable
    std::optional<std::string> cmdline;
};

// Processes whose name starts with "claude" (any letter case), by ascending pid, read from
// `proc_root` (normally /proc). Never fails: unreadable entries are skipped or left without
// the unreadable part.
std::vector<AdoptableProcess> list_adoptable_processes(const std::filesystem::path& proc_root = "/proc");

// A /proc cmdline (arguments separated by NULs) as one line: NULs become spaces, trailing ones
// are dropped; nothing when empty.
std::optional<std::string> cmdline_text(std::string_view raw);

}  // namespace velk::platform
