/*
 * Mounts a size-limited tmpfs in a private mount namespace, and fills or frees it through one
 * filler file. mount() must have succeeded before fill() is called.
 */
#include "support/small_file_system.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace velk::test {
namespace {

constexpr const char* kFiller = "filler";

}  // namespace

std::string SmallFileSystem::mount(const std::filesystem::path& at, const std::string& size) {
    if (::geteuid() != 0) return "needs root to mount a small file system";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("cannot make a mount namespace: ") + std::strerror(errno);
    // A new namespace keeps the propagation of the mounts it copied; where "/" is shared, the
    // tmpfs would otherwise appear outside too.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make mounts private: ") + std::strerror(errno);
    at_ = at;
    std::filesystem::create_directories(at_);
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("velk-bad-day", at_.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    // Set only on success, so unmount() does nothing after a failed mount.
    mounted_ = true;
    return {};
}

void SmallFileSystem::unmount() {
    // Detaches at once even while files on it are open, where a plain unmount would fail as busy.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    mounted_ = false;
}

void SmallFileSystem::fill() {
    std::ofstream f(at_ / kFiller, std::ios::binary);
    const std::string block(1 << 16, 'x');
    // The flush brings a full disk to light at each 64 KiB block; "24m" holds at most 384 of them.
    while (f.write(block.data(), static_cast<std::streamsize>(block.size())) && f.flush()) {
    }
    ASSERT_EQ(std::filesystem::space(at_).available, 0u);
}

void SmallFileSystem::free_space() { std::filesystem::remove(at_ / kFiller); }

}  // namespace velk::test
