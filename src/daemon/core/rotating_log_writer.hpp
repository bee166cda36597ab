#pragma once
// Size-rotated log file: "velkd.log", then "velkd.log.1" (newest) … "velkd.log.<max_files-1>".
// Owned by one writer thread; no locking of its own.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace velk::log {

class RotatingLogWriter {
public:
    static constexpr std::uint64_t kMaxFileBytes = 104857600;
    static constexpr unsigned kMaxFiles = 10;

    // Opens (creating, mode 0600) `path` for appending; throws std::system_error on failure.
    explicit RotatingLogWriter(std::filesystem::path path, std::uint64_t max_file_bytes = kMaxFileBytes,
                               unsigned max_files = kMaxFiles);
    ~RotatingLogWriter();
    RotatingLogWriter(const RotatingLogWriter&) = delete;
    RotatingLogWriter& operator=(const RotatingLogWriter&) = delete;

    // Writes `bytes`, rotating first when they would reach the size limit. Returns the bytes
    // written or an error ("log file not open" after a failed rotation).
    std::size_t write(std::string_view bytes, std::error_code& ec);

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t written() const { return written_; }
    bool is_open() const { return fd_ >= 0; }

private:
    bool rotate(std::error_code& ec);
    static int open_append(const std::filesystem::path& path, std::error_code& ec);

    int fd_ = -1;
    std::filesystem::path path_;
    std::uint64_t written_ = 0;
    std::uint64_t max_file_bytes_;
    unsigned max_files_;
};

}  // namespace velk::log
