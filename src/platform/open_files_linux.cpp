#include "platform/open_files.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace velk::platform {

namespace {

// An unlimited hard limit cannot be set as the soft one: the kernel's own ceiling holds then.
rlim_t kernel_ceiling() {
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long value = 0;
    if (in >> value && value > 0) return static_cast<rlim_t>(value);
    return 1u << 20;
}

}  // namespace

std::uint64_t open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    return lim.rlim_cur == RLIM_INFINITY ? kernel_ceiling() : lim.rlim_cur;
}

std::uint64_t open_descriptor_count() {
    std::error_code ec;
    std::uint64_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    // One of them was the directory being read.
    return n > 0 ? n - 1 : 0;
}

OpenFileLimit raise_open_file_limit() {
    OpenFileLimit out;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        out.error = errno;
        out.before = out.now = 1024;
        return out;
    }
    out.before = lim.rlim_cur == RLIM_INFINITY ? kernel_ceiling() : lim.rlim_cur;
    rlim_t target = lim.rlim_max == RLIM_INFINITY ? kernel_ceiling() : lim.rlim_max;
    if (lim.rlim_cur != RLIM_INFINITY && target > lim.rlim_cur) {
        rlimit want = lim;
        want.rlim_cur = target;
        if (::setrlimit(RLIMIT_NOFILE, &want) != 0) out.error = errno;
    }
    out.now = open_file_limit();
    return out;
}

}  // namespace velk::platform
