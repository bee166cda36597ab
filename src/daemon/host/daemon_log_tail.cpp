#include "daemon/host/daemon_log_tail.hpp"

#include <cerrno>
#include <deque>
#include <fstream>

#include "daemon/config/config_paths.hpp"
#include "daemon/host/host_paths.hpp"
#include "util/error.hpp"

namespace velk::server {

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char cc = s[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

}  // namespace

std::vector<std::string> read_log_tail(const std::filesystem::path& log_file, std::uint32_t n) {
    std::error_code ec;
    if (!std::filesystem::exists(log_file, ec) || ec) return {"(no log file found)"};
    std::ifstream in(log_file, std::ios::binary);
    if (!in) throw Error(os_error_text(errno));
    std::deque<std::string> tail;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!valid_utf8(line)) throw Error("stream did not contain valid UTF-8");
        if (n == 0) continue;
        if (tail.size() == n) tail.pop_front();
        tail.push_back(std::move(line));
    }
    if (in.bad()) throw Error(os_error_text(errno));
    return {std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end())};
}

std::vector<std::string> read_daemon_log_tail(std::uint32_t n) {
    auto dir = ensure_data_dir();
    return read_log_tail(dir / "velkd.log", n);
}

}  // namespace velk::server
