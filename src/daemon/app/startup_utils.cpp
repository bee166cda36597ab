#include "daemon/app/startup_utils.hpp"

#include <atomic>

#include "platform/process.hpp"
#include "util/hex.hpp"

namespace velk {
namespace fs = std::filesystem;

std::string generate_hex_secret() { return random_hex_secret(32); }

fs::path strip_verbatim_prefix(const fs::path& path) {
    const std::string& text = path.native();
    if (text.size() >= 4 && text.compare(0, 4, "\\\\?\\") == 0) return fs::path(text.substr(4));
    return path;
}

CreateDirOutcome create_dir_or_error(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec || !fs::is_directory(path)) {
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        return {false, "failed to create directory: " + ec.message()};
    }
    auto absolute = fs::absolute(path, ec);
    if (ec) return {true, path};
    return {true, strip_verbatim_prefix(absolute).string()};
}

std::string unique_pty_name() {
    static std::atomic<std::uint64_t> counter{1};
    return "pty-" + std::to_string(platform::current_pid()) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace velk
