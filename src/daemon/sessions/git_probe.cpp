#include "daemon/sessions/git_probe.hpp"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/program_output.hpp"
#include "util/utf8.hpp"

namespace velk::sessions {
namespace {

// A hung git (a stale lock on a network mount) must not hold the session's creation forever.
constexpr std::chrono::seconds kProbeLimit{30};
// Directories remembered; past this the memory starts afresh.
constexpr std::size_t kRemembered = 1024;

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::optional<std::string> ask_git(const std::string& working_dir) {
    platform::ProgramOutput out;
    try {
        out = platform::run_program("git", {"-C", working_dir, "rev-parse", "--show-toplevel"}, kProbeLimit);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (out.exit_code != 0 || !is_valid_utf8(out.out)) return std::nullopt;
    return trim(out.out);
}

// For the directory and each one above it: which directory it is, and its `.git` entry (none:
// zeros), down to the nanosecond of its last change.
using Marks = std::vector<std::array<std::uint64_t, 5>>;

Marks marks_of(const std::string& working_dir) {
    Marks marks;
    std::string dir = working_dir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    for (;;) {
        struct stat d {
        }, g{};
        std::array<std::uint64_t, 5> mark{};
        if (::stat(dir.empty() ? "/" : dir.c_str(), &d) == 0) {
            mark[0] = d.st_dev;
            mark[1] = d.st_ino;
        }
        if (::lstat((dir + "/.git").c_str(), &g) == 0) {
            mark[2] = g.st_ino;
            mark[3] = static_cast<std::uint64_t>(g.st_mtim.tv_sec);
            mark[4] = static_cast<std::uint64_t>(g.st_mtim.tv_nsec) | (static_cast<std::uint64_t>(g.st_mode) << 32);
        }
        marks.push_back(mark);
        const auto slash = dir.rfind('/');
        if (dir.empty() || slash == std::string::npos) break;
        dir.resize(slash);
    }
    return marks;
}

struct Answer {
    Marks marks;
    std::optional<std::string> toplevel;
};

std::mutex g_mutex;
std::unordered_map<std::string, Answer> g_answers;

}  // namespace

std::optional<std::string> git_toplevel(const std::string& working_dir) {
    // Only an absolute directory is remembered: a relative one depends on where the daemon is.
    if (working_dir.empty() || working_dir.front() != '/') return ask_git(working_dir);
    auto marks = marks_of(working_dir);
    {
        std::lock_guard lock(g_mutex);
        auto it = g_answers.find(working_dir);
        if (it != g_answers.end() && it->second.marks == marks) return it->second.toplevel;
    }
    auto toplevel = ask_git(working_dir);
    std::lock_guard lock(g_mutex);
    if (g_answers.size() >= kRemembered) g_answers.clear();
    g_answers[working_dir] = Answer{std::move(marks), toplevel};
    return toplevel;
}

}  // namespace velk::sessions
