#include "platform/program_version.hpp"

#include "platform/program_output.hpp"

namespace velk::platform {

std::optional<std::string> last_word(std::string_view output) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t end = output.size();
    while (end > 0 && is_space(output[end - 1])) --end;
    if (end == 0) return std::nullopt;
    std::size_t start = end;
    while (start > 0 && !is_space(output[start - 1])) --start;
    return std::string(output.substr(start, end - start));
}

std::optional<std::string> program_version(const std::filesystem::path& program, std::chrono::milliseconds limit) {
    // A bare name would be looked up on PATH; the path is the program meant.
    const std::string path = program.has_parent_path() ? program.string() : "./" + program.string();
    try {
        return last_word(run_program(path, {"--version"}, limit, 64 * 1024).out);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace velk::platform
