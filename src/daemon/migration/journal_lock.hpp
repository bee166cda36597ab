#pragma once
// The journal lock: one process at a time may write a migration journal. The lock file is
// created exclusively, records its holder, and stays flock'ed for as long as the holder lives.
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/unique_fd.hpp"
#include "wire/json/value.hpp"

namespace velk::migration {

struct LockMetadata {
    std::uint32_t pid = 0;
    std::string token;
    unsigned __int128 acquired_unix_ms = 0;
};

// {"acquired_unix_ms","pid","token"}; throws velk::Error when the time exceeds 64 bits.
json::Value serialize_lock_metadata(const LockMetadata& metadata);
// Throws velk::Error on a missing, repeated or mistyped member, or anything after the object.
LockMetadata parse_lock_metadata(const std::string& text);

class JournalLock {
public:
    JournalLock(platform::UniqueFd file, std::filesystem::path path, std::string token);
    JournalLock(JournalLock&&) noexcept = default;
    JournalLock& operator=(JournalLock&&) = delete;
    ~JournalLock();

    const std::filesystem::path& path() const { return path_; }
    const std::string& token() const { return token_; }
    int fd() const { return file_.get(); }

private:
    platform::UniqueFd file_;
    std::filesystem::path path_;
    std::string token_;
};

inline constexpr const char* kLockFileName = ".migration-journal.lock";

// Never waits: succeeds at once or throws velk::Error with the holder's description. A lock left
// by a process that has ended is reclaimed.
JournalLock acquire_journal_lock(const std::filesystem::path& dir);
// Throws unless `lock` was taken on `dir` and its file still names this process and token.
void check_journal_lock_owner(const JournalLock& lock, const std::filesystem::path& dir);
void release_journal_lock(const std::filesystem::path& lock_path, const std::string& token);
// Whether a live process holds the lock of `dir` right now (its lock file is flock'ed).
bool journal_lock_held(const std::filesystem::path& dir);

}  // namespace velk::migration
