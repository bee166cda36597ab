/*
 * Puts a process into a cgroup v2 child folder named after its workload. delegated_cgroup() finds
 * the daemon's own folder and checks that it can be used, workload_name_part() makes the id fit
 * for a folder name, and place_in_workload_cgroup() joins the two, creates the folder if needed
 * and writes the pid. The parent folder is settled on the first use with a nonzero pid and kept
 * for the life of the process.
 */
#include "platform/workload_cgroup.hpp"

#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <linux/magic.h>

namespace velk::platform {
namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // The text is buffered until here, so the kernel's refusal of a value shows only after the
    // flush; without it the result would be read too early.
    out.flush();
    return static_cast<bool>(out);
}

bool has_word(const std::string& list, std::string_view word) {
    std::istringstream in(list);
    std::string w;
    while (in >> w) {
        if (w == word) return true;
    }
    return false;
}

std::optional<std::filesystem::path> cgroup2_mount() {
    for (const char* candidate : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        struct statfs fs {};
        // The file system type decides, as /sys/fs/cgroup may be a plain tmpfs holding v1
        // hierarchies, with v2 mounted at `unified`.
        if (::statfs(candidate, &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC) return std::filesystem::path(candidate);
    }
    return std::nullopt;
}

constexpr const char* kWorkloadCpuWeight = "40";  // of 100 for an ordinary cgroup

}  // namespace

std::string workload_name_part(std::string_view workload_id) {
    std::string out;
    std::size_t count = 0;
    // `i` counts bytes and `count` characters, those dropped as repeated '-' included. "Ab  /9"
    // gives "ab-9": both blanks and the slash map to '-', and one is kept.
    for (std::size_t i = 0; i < workload_id.size() && count < 64; ++count) {
        auto c = static_cast<unsigned char>(workload_id[i]);
        // One character, however many bytes it takes in UTF-8.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        i += len;
        char mapped = '-';
        if (c >= 'A' && c <= 'Z')
            mapped = static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
            mapped = static_cast<char>(c);
        if (mapped == '-' && !out.empty() && out.back() == '-') continue;
        out += mapped;
    }
    while (!out.empty() && out.front() == '-') out.erase(out.begin());
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out.empty() ? "shared" : out;
}

std::optional<std::filesystem::path> delegated_cgroup() {
    auto mount = cgroup2_mount();
    if (!mount) return std::nullopt;
    std::istringstream lines(read_text("/proc/self/cgroup"));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("0::")) continue;
        // Without relative_path() the leading slash would make the join discard the mount:
        // "0::/a/b" becomes <mount>/a/b.
        auto dir = *mount / std::filesystem::path(line.substr(3)).relative_path();
        // Children can only get CPU weights when the cpu controller is enabled for them.
        if (has_word(read_text(dir / "cgroup.subtree_control"), "cpu") && ::access(dir.c_str(), W_OK) == 0) {
            return dir;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

bool place_in_workload_cgroup(std::uint32_t pid, std::string_view workload_id) {
    // Written to cgroup.procs, 0 means the writer itself, so the daemon would move.
    if (pid == 0) return false;
    // The daemon's own cgroup is its service manager's choice, made before it started: looked up
    // once, not for every program (a read of /proc and a statfs each).
    static const std::optional<std::filesystem::path> parent = delegated_cgroup();
    if (!parent) return false;
    auto dir = *parent / ("velk-workload-" + workload_name_part(workload_id));
    std::error_code ec;
    // An existing folder gives false without an error, so the weight is written on creation alone.
    if (std::filesystem::create_directory(dir, ec)) write_text(dir / "cpu.weight", kWorkloadCpuWeight);
    if (ec) return false;
    return write_text(dir / "cgroup.procs", std::to_string(pid));
}

}  // namespace velk::platform
