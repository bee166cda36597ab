#pragma once
// A small tmpfs of the test's own, mounted in a mount namespace of the test process's own (so
// nothing of it is seen outside, and it goes with the process): a file system that fills up.
#include <filesystem>
#include <string>

namespace velk::test {

class SmallFileSystem {
public:
    SmallFileSystem() = default;
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    ~SmallFileSystem() { unmount(); }

    // Mounts a tmpfs of `size` (as tmpfs takes it: "24m") at `at`, made if missing. Empty when
    // mounted, else why not (not root, no namespaces): the caller skips its test.
    std::string mount(const std::filesystem::path& at, const std::string& size);
    void unmount();

    // Takes every free block; free_space() gives them back.
    void fill();
    void free_space();

    const std::filesystem::path& path() const { return at_; }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
};

}  // namespace velk::test
