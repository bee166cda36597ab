#include "daemon/sessions/git_probe.hpp"

#include <chrono>

#include "platform/program_output.hpp"
#include "util/utf8.hpp"

namespace velk::sessions {
namespace {

// A hung git (a stale lock on a network mount) must not hold the session's creation forever.
constexpr std::chrono::seconds kProbeLimit{30};

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> git_toplevel(const std::string& working_dir) {
    platform::ProgramOutput out;
    try {
        out = platform::run_program("git", {"-C", working_dir, "rev-parse", "--show-toplevel"}, kProbeLimit);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (out.exit_code != 0 || !is_valid_utf8(out.out)) return std::nullopt;
    return trim(out.out);
}

}  // namespace velk::sessions
