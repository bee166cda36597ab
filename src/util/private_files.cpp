/*
 * Works out owner-only modes, applies them to files through an open descriptor, and prints modes
 * in octal.
 */
#include "util/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace velk {

// 0640 becomes 0600, 0755 becomes 0700, and 0400 gains owner writing to become 0600.
mode_t private_file_mode(mode_t mode) { return (mode & S_IRWXU) | S_IRUSR | S_IWUSR; }

std::optional<mode_t> make_file_private(const std::filesystem::path& path) {
    // Opened without blocking on a FIFO, and changed through the descriptor: what is checked is
    // what is changed, whatever is renamed meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    // O_NOFOLLOW makes opening a symbolic link fail with ELOOP, which counts as nothing to change,
    // like a missing file.
    if (fd < 0 && (errno == ENOENT || errno == ELOOP)) return std::nullopt;
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "opening " + path.string());
    struct stat st {};
    std::optional<mode_t> was;
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        // Kept in err because close may overwrite errno, and the throw waits until the descriptor
        // is closed.
        err = errno;
    } else if (S_ISREG(st.st_mode) && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        was = st.st_mode & 07777;
        // The mask clears just the group and other bits: 0644 becomes 0600, while the caller gets
        // 0644 back.
        if (::fchmod(fd, st.st_mode & 07700) != 0) err = errno;
    }
    ::close(fd);
    if (err != 0) throw std::system_error(err, std::generic_category(), "changing the mode of " + path.string());
    return was;
}

std::string mode_text(mode_t mode) {
    char out[8];
    std::snprintf(out, sizeof out, "%04o", static_cast<unsigned>(mode & 07777));
    return out;
}

}  // namespace velk
