#include "daemon/config/program_lookup.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "daemon/config/config_log.hpp"
#include "util/ascii.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace {

bool is_executable_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

struct DefaultCommand {
    const char* name;
    const char* program;
};

// Tried and appended in this order.
constexpr DefaultCommand kDefaultCommands[] = {
    {"Bash", "bash"},           {"Zsh", "zsh"}, {"Fish", "fish"}, {"Sh", "sh"}, {"PowerShell Core", "pwsh"},
    {"Claude agent", "claude"},
};

}  // namespace

std::optional<std::string> find_executable(std::string_view program, const std::vector<std::string>& candidates) {
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (fs::exists(candidate, ec)) return candidate;
    }
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string_view::npos) {
        if (is_executable_file(fs::path(program))) return std::string(program);
        return std::nullopt;
    }
    const char* env_path = std::getenv("PATH");
    std::string_view search = (env_path && *env_path) ? env_path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = search.find(':');
        std::string_view dir = search.substr(0, colon);
        if (!dir.empty()) {
            fs::path candidate = fs::path(dir) / program;
            if (is_executable_file(candidate)) return candidate.string();
        }
        if (colon == std::string_view::npos) break;
        search.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

bool has_launchable_extension(std::string_view path) {
    std::string name = fs::path(path).filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = ascii_lowered(std::string_view(name).substr(dot + 1));
    return ext == "exe" || ext == "com" || ext == "cmd" || ext == "bat";
}

std::vector<NodeCommand> detect_shell_commands() {
    std::vector<NodeCommand> commands;
    for (const auto& row : kDefaultCommands) {
        if (auto found = find_executable(row.program)) {
            commands.push_back(NodeCommand{row.name, *found, {}, true});
        }
    }
    return commands;
}

std::optional<NodeCommand> resolve_claude_bin(const std::string& claude_bin) {
    std::optional<std::string> program;
    std::error_code ec;
    if (!claude_bin.empty() && fs::exists(claude_bin, ec)) {
        program = claude_bin;
    } else {
        program = find_executable("claude");
    }
    if (!program) return std::nullopt;
    return NodeCommand{"Claude agent", *program, {}, true};
}

bool has_claude_command(const std::vector<NodeCommand>& commands) {
    for (const auto& c : commands) {
        if (ascii_lowered(fs::path(c.program).stem().string()) == "claude") return true;
    }
    return false;
}

bool prune_stale_commands(const NodeCommand& command) {
    fs::path program(command.program);
    if (!program.is_absolute()) return true;
    std::error_code ec;
    if (fs::exists(program, ec)) return true;
    config_log::warn("removing stale command - binary no longer exists",
                     {{"name", command.name}, {"program", command.program}});
    return false;
}

}  // namespace velk
