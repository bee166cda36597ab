#include "daemon/host/daemon_log_tail.hpp"

#include <cerrno>
#include <deque>
#include <fstream>

#include "daemon/config/config_paths.hpp"
#include "daemon/host/host_paths.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace velk::host {

std::vector<std::string> read_log_tail(const std::filesystem::path& log_file, std::uint32_t n) {
    std::error_code ec;
    if (!std::filesystem::exists(log_file, ec) || ec) return {"(no log file found)"};
    std::ifstream in(log_file, std::ios::binary);
    if (!in) throw Error(os_error_text(errno));
    std::deque<std::string> tail;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!is_valid_utf8(line)) throw Error("stream did not contain valid UTF-8");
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

}  // namespace velk::host
