/*
 * Appends bytes to one log file and counts them, starting from the size the file had when opened.
 * A write that would bring the count to the limit first shifts the numbered files up by one and
 * starts a new file. After a failed rotation no descriptor is open and the count stands, so a
 * later write that reaches the limit tries again.
 */
#include "daemon/core/rotating_log_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velk::log {
namespace fs = std::filesystem;

namespace {
fs::path numbered(const fs::path& base, unsigned n) { return fs::path(base.string() + "." + std::to_string(n)); }
}  // namespace

int RotatingLogWriter::open_append(const fs::path& path, std::error_code& ec) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) ec = std::error_code(errno, std::generic_category());
    return fd;
}

RotatingLogWriter::RotatingLogWriter(fs::path path, std::uint64_t max_file_bytes, unsigned max_files)
    : path_(std::move(path)), max_file_bytes_(max_file_bytes), max_files_(max_files) {
    std::error_code ec;
    auto size = fs::file_size(path_, ec);
    // A file that does not exist yet has no size and counts as empty.
    written_ = ec ? 0 : size;
    ec.clear();
    fd_ = open_append(path_, ec);
    if (fd_ < 0) throw std::system_error(ec, "opening " + path_.string());
}

RotatingLogWriter::~RotatingLogWriter() {
    if (fd_ >= 0) ::close(fd_);
}

bool RotatingLogWriter::rotate(std::error_code& ec) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    std::error_code ignored;
    fs::remove(numbered(path_, max_files_ - 1), ignored);
    // Goes from the oldest down, so each rename lands on a name already vacated: with 10 files, .9
    // is removed, then .8 becomes .9, and so on to .1 becoming .2.
    for (int i = static_cast<int>(max_files_) - 2; i >= 1; --i) {
        auto from = numbered(path_, static_cast<unsigned>(i));
        if (fs::exists(from, ignored)) fs::rename(from, numbered(path_, static_cast<unsigned>(i) + 1), ignored);
    }
    if (fs::exists(path_, ignored)) {
        fs::rename(path_, numbered(path_, 1), ec);
        if (ec) return false;
    }
    fd_ = open_append(path_, ec);
    if (fd_ < 0) return false;
    written_ = 0;
    return true;
}

std::size_t RotatingLogWriter::write(std::string_view bytes, std::error_code& ec) {
    ec.clear();
    // With a limit of 100 and 60 written, 39 bytes still fit but 40 rotate first.
    if (written_ + bytes.size() >= max_file_bytes_) {
        std::error_code rot;
        if (!rotate(rot)) {
            std::string msg = "velkd: log rotation failed: " + rot.message() + "\n";
            [[maybe_unused]] auto r = ::write(STDERR_FILENO, msg.data(), msg.size());
            ec = std::make_error_code(std::errc::broken_pipe);
            return 0;
        }
    } else if (fd_ < 0) {
        ec = std::make_error_code(std::errc::broken_pipe);
        return 0;
    }
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
        ec = std::error_code(errno, std::generic_category());
        return 0;
    }
    // Counts what the system took, which may be less than was asked.
    written_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
}

}  // namespace velk::log
