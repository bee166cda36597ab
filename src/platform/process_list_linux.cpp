#include "platform/process_list.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace velk::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_small_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

bool starts_with_claude(std::string_view name) {
    constexpr std::string_view prefix = "claude";
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

std::optional<std::string> cmdline_text(std::string_view raw) {
    while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
    if (raw.empty()) return std::nullopt;
    std::string out(raw);
    std::replace(out.begin(), out.end(), '\0', ' ');
    return out;
}

std::vector<AdoptableProcess> list_adoptable_processes(const fs::path& proc_root) {
    std::vector<AdoptableProcess> out;
    std::error_code ec;
    fs::directory_iterator it(proc_root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        std::uint32_t pid = 0;
        auto [p, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (perr != std::errc() || p != name.data() + name.size()) continue;
        auto comm = read_small_file(it->path() / "comm");
        if (!comm) continue;
        while (!comm->empty() && comm->back() == '\n') comm->pop_back();
        if (!starts_with_claude(*comm)) continue;
        AdoptableProcess proc;
        proc.pid = pid;
        std::error_code lec;
        auto exe = fs::read_symlink(it->path() / "exe", lec);
        if (!lec && exe.has_parent_path()) proc.working_dir = exe.parent_path().string();
        if (auto raw = read_small_file(it->path() / "cmdline")) proc.cmdline = cmdline_text(*raw);
        out.push_back(std::move(proc));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return out;
}

}  // namespace velk::platform
