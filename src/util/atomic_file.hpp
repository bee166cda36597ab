#pragma once
// Durable replacement of a file: temp sibling, fsync, rename over the target, fsync the directory.
#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace velk {

// The new contents of a file, written beside it before they take its place. Until then the file
// has no name where the file system allows one without (O_TMPFILE), so a crash, kill -9
// included, leaves nothing behind; elsewhere it is a sibling named `target` + `temp_suffix`, made
// exclusively and removed when the replacement is given up. Either way the target keeps its old
// contents until put_in_place.
class FileReplacement {
public:
    // With exactly `mode`, whatever the umask, or with what the umask leaves of it.
    enum class Mode { exact, masked };
    // Throws std::system_error (with the errno of the failed step).
    FileReplacement(const std::filesystem::path& target, mode_t mode, std::string_view temp_suffix = ".tmp",
                    Mode rule = Mode::exact);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    int fd() const { return fd_; }
    // Writes all of `contents`. Throws std::system_error.
    void write(std::string_view contents);
    // Flushes it to stable storage (with `sync`), closes it and renames it over the target.
    // Throws std::system_error; the target is then as it was.
    void put_in_place(bool sync = true);

private:
    std::filesystem::path target_;
    std::filesystem::path named_;  // the sibling it has (or gets, to be renamed) a name as
    bool unnamed_ = false;
    int fd_ = -1;
};

// Writes `contents` to `target` through `target` + `temp_suffix` (e.g. ".tmp"), created with
// exactly `mode` (whatever the umask or an old temp file). Either the old or the new contents
// survive a crash; never an empty or partial file. Writers of one target in this process take
// turns. Throws velk::Error ("failed to write <target>: <cause>") on failure and removes the temp
// file; if only the final directory sync fails, the new contents are already in place.
void write_file_atomically(const std::filesystem::path& target, std::string_view contents, mode_t mode = 0600,
                           std::string_view temp_suffix = ".tmp");

// The same for a file that holds a secret: the new file keeps the owner and group of the one it
// replaces (where this process may give it away) and its owner's permissions, and gives its group
// and others none (0600 for a new file).
void write_private_file_atomically(const std::filesystem::path& target, std::string_view contents,
                                   std::string_view temp_suffix = ".tmp");

}  // namespace velk
